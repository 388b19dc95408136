#!/usr/bin/perl
# Dumps a Mac single-byte charset of Perl's Encode: one line per byte,
# "0xHH" followed by the UTF-16 units it decodes to (joined by "+"), or by
# nothing when the byte has no character.
use strict;
use warnings;
use Encode ();

my $name = shift or die "usage: dumpmac.pl ENCODING\n";
Encode::find_encoding($name) or die "unknown encoding $name\n";
print "# $name as decoded by Perl Encode $Encode::VERSION\n";
for my $b (0 .. 255) {
  my $s = Encode::decode($name, chr($b), Encode::FB_QUIET);
  my @units = map { sprintf "0x%04X", ord } split //, $s;
  print join(" ", sprintf("0x%02X", $b), @units ? join("+", @units) : ()), "\n";
}

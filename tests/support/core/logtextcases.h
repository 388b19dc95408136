// Texts handed to the event log whole, each with the form its log line
// carries: no text can end its line early, forge another or reach a
// terminal as a control, and nothing else in it changes.
#pragma once

namespace tqtest {

struct LogTextCase {
  const char* what;
  const char* text;
  const char* shown;
};

inline constexpr LogTextCase kLogTextCases[] = {
    {"LF forging a line", "login failed for bob\n[01/Jan/2030 00:00:00:0] info: admin logged in",
     "login failed for bob\\n[01/Jan/2030 00:00:00:0] info: admin logged in"},
    {"CR", "ok\rfake", "ok\\rfake"},
    {"ESC sequence", "red \x1b[31mtext\x1b[0m", "red \\x1b[31mtext\\x1b[0m"},
    {"other C0 and DEL",
     "a\x01"
     "b\x7f"
     "c\td",
     "a\\x01b\\x7fc\\td"},
    {"lone 0x85", "next\x85line", "next\\x85line"},
    {"lone 0x9b (CSI)",
     "csi\x9b"
     "2J",
     "csi\\x9b2J"},
    {"U+0085 in UTF-8", "next\xc2\x85line", "next\\u0085line"},
    {"U+009B in UTF-8",
     "csi\xc2\x9b"
     "2J",
     "csi\\u009b2J"},
    {"U+2028", "line\xe2\x80\xa8sep", "line\\u2028sep"},
    {"U+2029", "para\xe2\x80\xa9sep", "para\\u2029sep"},
    {"valid UTF-8 kept", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
    {"Latin-1 byte kept", "caf\xe9", "caf\xe9"},
    {"backslashes kept", "key SOFTWARE\\Apps\\x41\\n", "key SOFTWARE\\Apps\\x41\\n"},
    {"broken UTF-8 then C1", "bad\xe2(\x85", "bad\xe2(\\x85"},
    {"overlong NUL", "nul\xc0\x80", "nul\xc0\\x80"},
};

}  // namespace tqtest

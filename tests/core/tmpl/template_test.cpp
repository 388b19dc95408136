// The tq markup parser and the template and tag interfaces, on templates
// made from memory.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tmpltest.h"
#include "tqmodlib.h"

using tmpltest::NewText;
using tmpltest::Owner;

namespace {

// A tag in one line: "/" for an end tag, t<code>, then the texts and the
// numbers that differ from a fresh tag.
std::string Describe(const TQTemplateTag* t) {
  // A fresh tag has type 0, min 0, max 0xFFFFFFFF and is visible, so such values are left out. The
  // case max=99999999999 therefore shows no "max:" part: the parsed number ends at the default.
  std::string s;
  auto add = [&](const std::string& part) { s += (s.empty() ? "" : " ") + part; };
  if (t->endTag) add("/");
  if (t->type != 0) add("t" + std::to_string(t->type));
  // The code and the text of a type are shown apart because either can stand alone: type=row gives
  // "type:row" without a code, and the shorthand "<tq!total!>" gives "t1" without a type text.
  if (t->typeText) add(std::string("type:") + t->typeText);
  if (t->id) add(std::string("id:") + t->id);
  if (t->value) add(std::string("val:") + t->value);
  if (t->defaultText) add(std::string("def:") + t->defaultText);
  if (t->attributes) add(std::string("attr:") + t->attributes);
  if (t->min != 0) add("min:" + std::to_string(t->min));
  if (t->max != 0xFFFFFFFFu) add("max:" + std::to_string(t->max));
  if (!t->visible) add("hidden");
  return s;
}

// Loads a copy of the text and describes its tags in parse order. A load that finds no tags must
// still succeed, so a case with an empty list also checks the status. The buffer from NewText is
// handed over to the template and not freed here.
std::vector<std::string> Parse(const std::string& text, TQULONG flags = 0, TQTemplate** keep = nullptr) {
  TQComPtr<TQTemplate> t(new TQTemplate());
  EXPECT_EQ(t->LoadFromBuffer(flags, NewText(text), static_cast<TQULONG>(text.size())), TQ_S_OK) << text;
  std::vector<std::string> tags;
  for (TQULONG i = 0; i < t->TagCount(); ++i) tags.push_back(Describe(t->Tag(i)));
  // Passes the template's reference to the caller. What *keep held before is overwritten, not
  // released, so tests that use one pointer again reset it first.
  if (keep != nullptr) *keep = t.detach();
  return tags;
}

using Tags = std::vector<std::string>;

// One markup text, its load flags and the expected Describe() line of each tag, in order; an empty
// list means that the load succeeds with no tags.
struct MarkupCase {
  const char* text;
  TQULONG flags;
  Tags tags;
};

// Type names match by prefix and without regard to case, so "cellular" is a cell (t1). Attributes
// are gathered as name="value" joined by ";" until a type with a code is met: id=a type=tile b=2
// keeps id="a" and drops b, while type=zz, which has no code, keeps both a and b. Only values
// starting with "no" or "false" hide a tag; "0" does not.
TEST(TemplateMarkup, TagsOfEachRule) {
  const MarkupCase cases[] = {
      {"<tq type=cell id=a>x</tq>", 0, {"t1 type:cell id:a", "/"}},
      {"<TQ TYPE=\"Cell\" ID=a>", 0, {"t1 type:Cell id:a"}},
      {"<tq type=cellular id=a>", 0, {"t1 type:cellular id:a"}},
      {"<tq type=row id=a x=1>", 0, {"type:row id:a attr:id=\"a\";x=\"1\""}},
      {"<tq id=a type=tile b=2>", 0, {"t2 type:tile id:a attr:id=\"a\""}},
      {"<tq a=1 type=zz b=2>", 0, {"type:zz attr:a=\"1\";b=\"2\""}},
      {"<tq type=cell id=\"a b\" >", 0, {"t1 type:cell id:a b"}},
      {"<tq type=cell id=\"a\"glued x=y>", 0, {"t1 type:cell id:a"}},
      {"<tq type=cell id=>", 0, {"t1 type:cell"}},
      {"<tq type=cell id=\"\">", 0, {"t1 type:cell"}},
      {"<tq type=cell id>", 0, {"t1 type:cell"}},
      {"<tq type=tile max=-5>", 0, {"t2 type:tile max:0"}},
      {"<tq type=tile max=12abc min=+7>", 0, {"t2 type:tile min:7 max:12"}},
      {"<tq type=tile max=99999999999>", 0, {"t2 type:tile"}},
      {"<tq type=cell id=a visible=No>", 0, {"t1 type:cell id:a hidden"}},
      {"<tq type=cell id=a visible=FALSEly>", 0, {"t1 type:cell id:a hidden"}},
      {"<tq type=cell id=a visible=0>", 0, {"t1 type:cell id:a"}},
      {"<tq type=REPLACE value=x default=y>", 0, {"t3 type:REPLACE val:x def:y"}},
      {"<tq type=include identifier=x valueX=v defaults=d>", 0, {"t4 type:include id:x val:v def:d"}},
      {"*TQ type=block id=b*", 0, {"t5 type:block id:b"}},
      {"</tq type=cell id=a>", 0, {"/ t1 type:cell id:a"}},
      {"<tqfoo id=a>", 0, {"id:a attr:id=\"a\""}},
      {"<tq type=cell id=\"a>b\">", 0, {"t1 type:cell id:a"}},
      {"%tq type=cell id=a%", 0, {"t1 type:cell id:a"}},
      {"<%tq type=cell%>", 0, {"t1 type:cell"}},
      // Shorthand cells, and the ones that end the parse.
      {"<tq!total!>", 0, {"t1 id:total", "/"}},
      {"<tq!user!guest>", 0, {"t1 id:user", "/"}},
      {"<tq id=z>a<tq!total>b<tq type=cell>", 0, {"id:z attr:id=\"z\""}},
      {"<tq!!><tq type=cell>", 0, {}},
      // Escapes are plain text and the parse goes on after them.
      {"<tqx type=cell><tq id=b>", 0, {"id:b attr:id=\"b\""}},
      {"</tqX><tq id=b>", 0, {"id:b attr:id=\"b\""}},
      // No closer ends the parse; earlier tags stay.
      {"<tq id=z><tq type=cell id=a", 0, {"id:z attr:id=\"z\""}},
      {"no tags <t q> tq", 0, {}},
      // Without the attributes text.
      {"<tq id=a x=1>", TQTMPL_NOATTRIBUTES, {"id:a"}},
      // Closing prefix: the closer must follow the prefix.
      {"%tq type=cell id=total tq%", TQTMPL_CLOSINGPREFIX, {"t1 type:cell id:total"}},
      {"<tq type=cell id=a>b tq>", TQTMPL_CLOSINGPREFIX, {"t1 type:cell id:a>b"}},
      {"<tq type=cell id=a>b tq>", 0, {"t1 type:cell id:a"}},
      {"<tq>", TQTMPL_CLOSINGPREFIX, {}},
  };
  // The flags are printed with the text since the same markup is parsed under different flags:
  // id=a>b is "a" when the first ">" closes the tag, but "a>b" when the closer must follow the
  // prefix.
  for (const auto& c : cases) EXPECT_EQ(Parse(c.text, c.flags), c.tags) << c.text << " flags " << c.flags;
}

TEST(TemplateMarkup, PositionsAndEscapedSource) {
  TQComPtr<TQTemplate> t;
  Parse("<tq type=cell id=a>x</tq>", 0, t.put());
  // A tag's end is the position just after its closer. The first tag fills 0 to 18, so its end is
  // 19; "x" sits at 19 and "</tq>" fills 20 to 24.
  EXPECT_EQ(t->GetTagPosBeg(0), 0u);
  EXPECT_EQ(t->GetTagPosEnd(0), 19u);
  EXPECT_EQ(t->GetTagPosBeg(1), 20u);
  EXPECT_EQ(t->GetTagPosEnd(1), 25u);
  // There are two tags, so index 2 is out of range and answers 0xFFFFFFFF instead of a position.
  EXPECT_EQ(t->GetTagPosBeg(2), 0xFFFFFFFFu);
  EXPECT_EQ(t->GetTagPosEnd(2), 0xFFFFFFFFu);
  t.reset();

  // The shorthand: the cell covers the opener to the second "!", the end tag
  // the closer; what lies between is the cell's body.
  Parse("ab<tq!user!guest>", 0, t.put());
  // With "ab" in front the opener is at 2 and the second "!" at 10, so the cell ends at 11. The
  // body "guest" is 11 to 15, and the ">" at 16 alone is the end tag.
  EXPECT_EQ(t->GetTagPosBeg(0), 2u);
  EXPECT_EQ(t->GetTagPosEnd(0), 11u);
  EXPECT_EQ(t->GetTagPosBeg(1), 16u);
  EXPECT_EQ(t->GetTagPosEnd(1), 17u);
  t.reset();

  // The tag runs from "%" to "%", positions 1 to 14. The outer "<" and ">" stay outside it as
  // plain text.
  Parse("<%tq type=cell%>", 0, t.put());
  EXPECT_EQ(t->GetTagPosBeg(0), 1u);
  EXPECT_EQ(t->GetTagPosEnd(0), 15u);
  t.reset();

  // The "x" that marks an escape is overwritten with a blank in the stored source. The length
  // stays the same, and the letter case of the prefix is kept.
  Parse("<tqx type=cell id=a></TQx>", 0, t.put());
  EXPECT_STREQ(t->Source(), "<tq  type=cell id=a></TQ >");
}

// Each shorthand yields a cell and an end tag, so 100 of them make 200 tags. Doubling passes 128
// and stops at 256. The cells are at even indexes and their end tags at odd ones, which also shows
// that earlier entries survive the growth.
TEST(TemplateMarkup, ManyTagsDoubleTheList) {
  std::string text;
  for (int i = 0; i < 100; ++i) text += "<tq!n" + std::to_string(i) + "!>";
  TQComPtr<TQTemplate> t;
  Parse(text, 0, t.put());
  ASSERT_EQ(t->TagCount(), 200u);
  EXPECT_EQ(t->TagCapacity(), 256u);
  for (TQULONG i = 0; i < 100; ++i) {
    EXPECT_STREQ(t->Tag(2 * i)->id, ("n" + std::to_string(i)).c_str());
    EXPECT_EQ(t->Tag(2 * i + 1)->endTag, 1);
  }
}

// The text has 21 characters with four CR LF pairs; each pair loses its CR, which leaves 17. The
// reduction also applies inside a tag, where the line feed separates attributes as a blank does.
TEST(TemplateMarkup, CrLfReducedLoneCrKept) {
  TQComPtr<TQTemplate> t;
  Parse("a\r\nb\rc\r\n<tq\r\nid=x\r\n>\r", 0, t.put());
  EXPECT_EQ(std::string(t->Source()), "a\nb\rc\n<tq\nid=x\n>\r");
  TQULONG n = 0;
  EXPECT_EQ(t->GetTemplateSourceLength(0, &n), TQ_S_OK);
  EXPECT_EQ(n, 17u);
  ASSERT_EQ(t->TagCount(), 1u);
  EXPECT_STREQ(t->Tag(0)->id, "x");
  t.reset();

  // Only length bytes are taken; the text is ended there.
  TQComPtr<TQTemplate> u(new TQTemplate());
  // The copy holds 13 characters but only 9 are announced, so "tail" must not show up in the
  // source.
  char* text = NewText("<tq id=a>tail");
  EXPECT_EQ(u->LoadFromBuffer(0, text, 9), TQ_S_OK);
  EXPECT_STREQ(u->Source(), "<tq id=a>");
}

TEST(TemplateMarkup, PrefixRules) {
  // A prefix may have up to 35 characters. The two refused calls, null and 36 characters, leave
  // the default "tq" in place, as the next read shows.
  TQComPtr<TQTemplate> t(new TQTemplate());
  char buf[40];
  EXPECT_EQ(t->SetTagPrefix(nullptr), TQ_E_FAIL);
  EXPECT_EQ(t->SetTagPrefix(std::string(36, 'p').c_str()), TQ_E_INVALIDARG);
  // The filler makes a missing terminator visible: without one, "tq" would be followed by "z" and
  // the string comparison would fail.
  std::memset(buf, 'z', sizeof buf);
  EXPECT_EQ(t->GetTagPrefix(buf, sizeof buf), TQ_S_OK);
  EXPECT_STREQ(buf, "tq");
  EXPECT_EQ(t->SetTagPrefix(std::string(35, 'p').c_str()), TQ_S_OK);
  EXPECT_EQ(t->GetTagPrefix(buf, sizeof buf), TQ_S_OK);
  EXPECT_EQ(std::string(buf), std::string(35, 'p'));
  // At most size characters, without a terminator when they are filled.
  std::memset(buf, 'z', sizeof buf);
  // Both characters are used by "pp", so the third byte must still be the filler "z".
  EXPECT_EQ(t->GetTagPrefix(buf, 2), TQ_S_OK);
  EXPECT_EQ(std::string(buf, 3), "ppz");
  EXPECT_EQ(t->GetTagPrefix(nullptr, 2), TQ_E_INVALIDARG);

  // The new prefix matches in either letter case, so "<AB" opens a tag, while "<tq" has become
  // plain text.
  EXPECT_EQ(t->SetTagPrefix("Ab"), TQ_S_OK);
  std::string text = "<tq id=no><AB id=yes>";
  ASSERT_EQ(t->LoadFromBuffer(0, NewText(text), static_cast<TQULONG>(text.size())), TQ_S_OK);
  ASSERT_EQ(t->TagCount(), 1u);
  EXPECT_STREQ(t->Tag(0)->id, "yes");
  // The tags of a loaded template stay when the prefix changes.
  EXPECT_EQ(t->SetTagPrefix("tq"), TQ_S_OK);
  EXPECT_EQ(t->TagCount(), 1u);
}

TEST(TemplateInterface, GettersAndStatuses) {
  TQComPtr<TQTemplate> t;
  // Three tags result: the row at 0, the shorthand cell at 1 and its end tag at 2. The row's 24
  // characters and the 4 of "body" put the cell at position 28.
  Parse("<tq type=row id=abc x=1>body<tq!s!>", 0, t.put());
  ITQTemplate* it = t.get();

  TQULONG count = 0;
  EXPECT_EQ(it->GetTemplateTagCount(&count), TQ_S_OK);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(it->GetTemplateTagCount(nullptr), TQ_E_INVALIDARG);
  EXPECT_EQ(it->GetTemplateSourceLength(0, nullptr), TQ_E_INVALIDARG);

  // The buffer is zeroed beforehand so that the four characters asked for can be read as a string.
  char src[8] = {};
  EXPECT_EQ(it->GetTemplateSource(0, src, 4), TQ_S_OK);
  EXPECT_EQ(std::string(src), "<tq ");
  EXPECT_EQ(it->GetTemplateSource(0, nullptr, 4), TQ_E_INVALIDARG);

  TQComPtr<ITQTemplateTag> tag;
  // The valid indexes are 0 to 2, so 3, equal to the count, is the first one refused.
  EXPECT_EQ(it->GetTemplateTag(3, tag.put()), TQ_E_INVALIDARG);
  EXPECT_EQ(it->GetTemplateTag(0, nullptr), TQ_E_INVALIDARG);
  ASSERT_EQ(it->GetTemplateTag(0, tag.put()), TQ_S_OK);
  char buf[64] = {};
  EXPECT_EQ(tag->GetTagType(buf, sizeof buf), TQ_S_OK);
  EXPECT_STREQ(buf, "row");
  EXPECT_EQ(tag->GetTagID(buf, sizeof buf), TQ_S_OK);
  EXPECT_STREQ(buf, "abc");
  EXPECT_EQ(tag->GetTagAttributes(buf, sizeof buf), TQ_S_OK);
  EXPECT_STREQ(buf, "id=\"abc\";x=\"1\"");
  // As with the prefix, a size of 2 copies "ab" and writes no terminator.
  std::memset(buf, 'z', sizeof buf);
  EXPECT_EQ(tag->GetTagID(buf, 2), TQ_S_OK);
  EXPECT_EQ(std::string(buf, 3), "abz");
  EXPECT_EQ(tag->GetTagID(nullptr, 2), TQ_E_INVALIDARG);
  TQULONG pos = 0;
  EXPECT_EQ(tag->GetTagPositionEnd(&pos), TQ_S_OK);
  EXPECT_EQ(pos, 24u);
  // Starts at a value that is neither answer, so the 0 below proves that the call wrote it.
  char end = 9;
  EXPECT_EQ(tag->IsEndTag(&end), TQ_S_OK);
  EXPECT_EQ(end, 0);
  tag.reset();

  // A shorthand cell has a type code but no type text, and no attributes.
  ASSERT_EQ(it->GetTemplateTag(1, tag.put()), TQ_S_OK);
  // A text the tag does not have is reported as a failure, not as an empty string with success.
  EXPECT_EQ(tag->GetTagType(buf, sizeof buf), TQ_E_FAIL);
  EXPECT_EQ(tag->GetTagAttributes(buf, sizeof buf), TQ_E_FAIL);
  EXPECT_EQ(tag->GetTagPositionStart(&pos), TQ_S_OK);
  EXPECT_EQ(pos, 28u);

  // Stays null through the refused queries, on the tag and on the template; the check after the
  // last one relies on that.
  void* p = nullptr;
  TQComPtr<ITQTemplateTag> answered;
  EXPECT_EQ(tag->QueryInterface(IID_ITQTemplateTag, answered.put_void()), TQ_S_OK);
  EXPECT_EQ(tag->QueryInterface(IID_ITQTemplate, &p), TQ_E_NOIFACE_ALT);
  tag.reset();

  for (const GUID* iid : {&IID_IUnknown, &IID_ITQObject, &IID_ITQTemplate}) {
    TQComPtr<IUnknown> answered;
    EXPECT_EQ(it->QueryInterface(*iid, answered.put_void()), TQ_S_OK);
  }
  EXPECT_EQ(it->QueryInterface(IID_ITQTemplateMap, &p), TQ_E_NOIFACE_ALT);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(it->QueryInterface(IID_ITQTemplate, nullptr), TQ_E_INVALIDARG);
  t.reset();

  // No source yet.
  TQComPtr<TQTemplate> empty(new TQTemplate());
  // Before the first load there is nothing to copy, so even a valid buffer gets a failure.
  EXPECT_EQ(empty->GetTemplateSource(0, src, 4), TQ_E_FAIL);
  EXPECT_FALSE(empty->IsValid());
}

TEST(TemplateInterface, EmptyBufferLogsThroughTheModuleOnly) {
  // The template takes one reference on its owner when constructed and gives it back when it goes,
  // so the count must be 1 now and 0 after the reset.
  Owner owner;
  TQComPtr<TQTemplate> t(new TQTemplate(&owner));
  EXPECT_EQ(owner.refs.load(), 1);
  // A null text with a length and a text with length 0 are both refused, and each writes one log
  // line, hence the two lines counted below.
  EXPECT_EQ(t->LoadFromBuffer(0, nullptr, 5), TQ_E_NOTUSABLE);
  EXPECT_EQ(t->LoadFromBuffer(0, NewText("x"), 0), TQ_E_NOTUSABLE);
  std::string logged = owner.Logged();
  EXPECT_NE(logged.find("tqtemplate-008"), std::string::npos) << logged;
  EXPECT_NE(logged.find("memory template"), std::string::npos) << logged;
  EXPECT_EQ(owner.log->Lines().size(), 2u);
  t.reset();
  EXPECT_EQ(owner.refs.load(), 0);

  // A template without a module logs nothing.
  TQComPtr<TQTemplate> lone(new TQTemplate());
  EXPECT_EQ(lone->LoadFromBuffer(0, nullptr, 0), TQ_E_NOTUSABLE);
}

TEST(TemplateInterface, EachTemplateHoldsTheLibrary) {
  // Compared with the count at the start, not with zero, since other objects in the process may
  // hold the library as well.
  TQULONG before = TQModuleLockCount();
  TQComPtr<TQTemplate> a(new TQTemplate());
  TQComPtr<TQTemplate> b(new TQTemplate());
  EXPECT_EQ(TQModuleLockCount(), before + 2);
  a.reset();
  b.reset();
  EXPECT_EQ(TQModuleLockCount(), before);
}

// The second load must not append: one tag remains out of three parsed, and the source is the
// second text.
TEST(TemplateInterface, LoadingAgainReplacesTheTags) {
  TQComPtr<TQTemplate> t(new TQTemplate());
  std::string one = "<tq id=a><tq id=b>";
  std::string two = "<tq id=c>";
  ASSERT_EQ(t->LoadFromBuffer(0, NewText(one), static_cast<TQULONG>(one.size())), TQ_S_OK);
  ASSERT_EQ(t->LoadFromBuffer(0, NewText(two), static_cast<TQULONG>(two.size())), TQ_S_OK);
  ASSERT_EQ(t->TagCount(), 1u);
  EXPECT_STREQ(t->Tag(0)->id, "c");
  EXPECT_STREQ(t->Source(), "<tq id=c>");
}

TEST(TemplateScanners, CharactersAndTags) {
  const char* s = "ab<c>d";
  // The last argument limits how many characters are looked at. The ">" is at index 4, so a limit
  // of 4 covers 0 to 3 and misses it.
  EXPECT_EQ(tqtmpl::ScanForChar(s, '>', 0xFFFFFFFFu), s + 4);
  EXPECT_EQ(tqtmpl::ScanForChar(s, '>', 4), nullptr);
  EXPECT_EQ(tqtmpl::ScanForChar(nullptr, '>', 4), nullptr);
  EXPECT_EQ(tqtmpl::ScanForChars(s, "<>", 0xFFFFFFFFu), s + 2);
  const char* t = "x%TQ y</tq <tq";
  // The result points at the opening character, not at the prefix. The search ignores case,
  // accepts "%" as well as "<", and finds end tags too: from t + 2 the next hit is "</tq" at 6. A
  // prefix cut short by the end of the text is no hit.
  EXPECT_EQ(tqtmpl::ScanForTag(t, "tq", 2), t + 1);
  EXPECT_EQ(tqtmpl::ScanForTag(t + 2, "tq", 2), t + 6);
  EXPECT_EQ(tqtmpl::ScanForTag("<t", "tq", 2), nullptr);
  EXPECT_EQ(tqtmpl::ScanForTag(nullptr, "tq", 2), nullptr);
}

}  // namespace

// tmplconvert, run as a user would in a temporary folder.
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "toolrun.h"

namespace {

// Runs tmplconvert on small templates in a temporary folder and compares its exit code, its
// printed text and the files it leaves. Write puts an input into the fixture's folder, Run starts
// the tool there so that relative names resolve in it, and Slurp reads the result back. Since the
// banner comes first on success and on failure alike, the expected output is built from kBanner.
const std::string kBanner = "ORVANE html to tqml convertor\n";

// A missing file reads as the empty string, so a match with non-empty text also proves that the
// file exists. Binary mode keeps the line ends as they are.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

class Tmplconvert : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.Ok()); }
  std::string Path(const std::string& rel) const { return dir_.Dir() + "/" + rel; }
  void Write(const std::string& rel, const std::string& text) const {
    std::ofstream(Path(rel), std::ios::binary) << text;
  }
  tqtest::ToolResult Run(const std::vector<std::string>& args) const {
    return tqtest::RunTool(tqtest::ProgramPath("tmplconvert"), args, "", dir_.Dir(), dir_.Dir());
  }
  tqtest::TempInstallRoot dir_{std::vector<tqtest::RegisteredClass>{}};
};

// Each template of the golden folder gives its .tqml file.
TEST_F(Tmplconvert, GoldenFiles) {
  for (const std::string name : {"cells", "tiles", "others", "notags"}) {
    Write(name + ".html", Slurp(std::string(TQTOOLS_GOLDEN_DIR) + "/" + name + ".html"));
    tqtest::ToolResult r = Run({name + ".html"});
    EXPECT_EQ(r.exit_code, 0) << name;
    EXPECT_EQ(r.out, kBanner + "converting " + name + ".html...done\n") << name;
    EXPECT_EQ(Slurp(Path(name + ".tqml")), Slurp(std::string(TQTOOLS_GOLDEN_DIR) + "/" + name + ".tqml")) << name;
  }
}

// The output name cuts the input at the first "." of its last path
// component, so the file always lands next to the input.
TEST_F(Tmplconvert, OutputNames) {
  const std::string text = "<tq type=cell id=a>";
  // The dot in this folder's name must not be taken for the cut: "rel.2/page.html" gives
  // "rel.2/page.tqml", where a cut at the first dot of the whole path would give "rel.tqml". The
  // folder "sub" must exist even for "sub/../side.html", because the path is resolved through it.
  ASSERT_EQ(mkdir(Path("rel.2").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(Path("sub").c_str(), 0755), 0);
  struct {
    std::string input, output;
  } cases[] = {
      {"page.html", "page.tqml"},
      {"plain", "plain.tqml"},
      {"multi.part.name.htm", "multi.tqml"},
      {"rel.2/page.html", "rel.2/page.tqml"},
      {"./sub/inner.html", "./sub/inner.tqml"},
      {"sub/../side.html", "sub/../side.tqml"},
  };
  for (auto& c : cases) {
    Write(c.input, text);
    tqtest::ToolResult r = Run({c.input});
    EXPECT_EQ(r.exit_code, 0) << c.input;
    EXPECT_EQ(r.out, kBanner + "converting " + c.input + "...done\n") << c.input;
    // The converter puts quotes round the bare id and ends the line, though the input has neither.
    EXPECT_EQ(Slurp(Path(c.output)), "<tq type=cell id=\"a\">\n") << c.input;
  }
  EXPECT_FALSE(Exists(Path("rel.tqml")));
  // An absolute input name.
  Write("abs.html", text);
  tqtest::ToolResult r = Run({Path("abs.html")});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(Exists(Path("abs.tqml")));
}

TEST_F(Tmplconvert, Failures) {
  tqtest::ToolResult r = Run({"missing.html"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, kBanner + "error: could not open input file missing.html\n");
  EXPECT_FALSE(Exists(Path("missing.tqml")));

  const std::string program = tqtest::ProgramPath("tmplconvert");
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"a.html", "b.html"}}) {
    r = Run(args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, kBanner + "usage: " + program + " [filename.html]\n");
  }

  // An output that cannot be created.
  Write("locked.html", "<tq type=cell id=a>");
  // A folder that already holds the output's name makes opening it for writing fail whatever the
  // user's rights are.
  ASSERT_EQ(mkdir(Path("locked.tqml").c_str(), 0755), 0);
  r = Run({"locked.html"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, kBanner + "error: could not open output file locked.tqml\n");

  // A ".tqml" input would be its own output: it is left as it was.
  const std::string source = "<tq type=cell id=keep>\n<p>text</p>\n";
  // Cutting "self.tqml" at its first dot and adding ".tqml" gives the same name again, and opening
  // that for output would empty the source.
  Write("self.tqml", source);
  r = Run({"self.tqml"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, kBanner + "error: could not open output file self.tqml\n");
  EXPECT_EQ(Slurp(Path("self.tqml")), source);
}

}  // namespace

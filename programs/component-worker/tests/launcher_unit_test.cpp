// The launcher's rules without starting anything: role names, the logged command line's quoting
// and the install layout checks, in their order.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "child_process.hpp"
#include "kestova/component_worker/launcher.hpp"

namespace kestova::component_worker {
namespace {

namespace fs = std::filesystem;
using kestova::testing::TempDir;

// Only the last path component counts and it must match exactly: another letter case, an added
// ".exe" or a trailing blank is refused, and so is a known name that is merely a folder on the
// way. An empty path has an empty file name and is refused as well.
TEST(RoleFromExecutableName, ExactNamesOnly) {
  struct Case {
    const char* path;
    const char* role;  // empty: not recognised
  };
  const Case cases[] = {
      {"/opt/k/bin/talovin2-input-worker", "input"},
      {"/opt/k/bin/kestova-core-worker", "core"},
      {"/opt/k/bin/kestova-output-ndi-worker", "ndi"},
      {"/opt/k/bin/talovin2-operator-monitor-worker", "operatorMonitor"},
      {"kestova-core-worker", "core"},
      {"/opt/k/bin/Kestova-Core-Worker", ""},
      {"/opt/k/bin/KESTOVA-CORE-WORKER", ""},
      {"/opt/k/bin/kestova-core-worker.exe", ""},
      {"/opt/k/bin/kestova-core-worker ", ""},
      {"/opt/k/bin/talovin2-product-component-worker", ""},
      {"/opt/k/kestova-core-worker/other", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    if (*c.role != '\0') {
      EXPECT_EQ(roleFromExecutableName(c.path), c.role);
    } else {
      try {
        roleFromExecutableName(c.path);
        // Reached only when nothing was thrown; without this line a wrongly accepted name would
        // pass unnoticed.
        ADD_FAILURE() << "recognised";
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "unrecognized product component worker name");
      }
    }
  }
}

TEST(QuoteCommandLineArgument, QuotesOnlyBlanksTabsQuotesAndTheEmptyArgument) {
  struct Case {
    const char* argument;
    const char* quoted;
  };
  const Case cases[] = {
      {"--stop-event", "--stop-event"},
      {R"(C:\plain\path\)", R"(C:\plain\path\)"},  // no quoting: backslashes stay as they are
      {"", R"("")"},
      {"a b", R"("a b")"},
      {"a\tb", "\"a\tb\""},
      {R"(C:\My Files\)", R"("C:\My Files\\")"},
      {R"(C:\My Files\\)", R"("C:\My Files\\\\")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(a"b)", R"("a\"b")"},
      {R"(a\"b)", R"("a\\\"b")"},
      {R"(a\\"b c)", R"("a\\\\\"b c")"},
      {R"(\ x)", R"("\ x")"},  // backslashes before another character stay single
      {"line\nbreak", "line\nbreak"},
      {"v\vtab", "v\vtab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argument);
    EXPECT_EQ(quoteCommandLineArgument(c.argument), c.quoted);
  }
}

// An install root: root/bin/<name> and, when asked, root/scripts/<script>.
struct InstallRoot {
  TempDir dir;
  // The blank in the name forces quotes around the script path in the command line.
  fs::path root() const { return dir.path() / "Kestova Root"; }
  // No file is ever created at this path. prepareShellLaunch takes the root and the role from the
  // path's text and looks only at the script on disk.
  fs::path program(const std::string& name) const { return root() / "bin" / name; }
  fs::path script() const { return root() / "scripts" / "Talovin2-ProductComponentWorker.ps1"; }
  InstallRoot() { fs::create_directories(root() / "bin"); }
  void addScript() const {
    fs::create_directories(script().parent_path());
    // The content is irrelevant, because only the file's type is checked; the temporary stream
    // closes the file at the end of the statement.
    std::ofstream(script()) << "# placeholder\n";
  }
};

// Turns the outcome into text. It catches std::exception so that file-system errors are covered
// along with the launcher's own, and "(none)" makes an unexpected success show up as a plain
// mismatch.
std::string failure(const InstallRoot& install, const std::string& name,
                    const std::vector<std::string>& arguments = {}) {
  try {
    prepareShellLaunch(install.program(name), arguments);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(none)";
}

// Compares the two forms of one launch. shellArguments holds the raw elements that the shell is
// started with, while commandLine quotes them from the script path onwards, so the empty last
// argument shows up as a pair of quotes.
TEST(PrepareShellLaunch, BuildsTheShellArgumentsAndTheLoggedLine) {
  InstallRoot install;
  install.addScript();
  const ShellLaunch launch = prepareShellLaunch(
      install.program("kestova-core-worker"), {"--stop-event", "S", "--ready-event", "R", ""});
  EXPECT_EQ(launch.root, install.root());
  EXPECT_EQ(launch.script, install.script());
  EXPECT_EQ(launch.role, "core");
  const std::vector<std::string> expected = {
      "-NoLogo", "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-File",
      install.script().string(), "--role", "core", "--stop-event", "S", "--ready-event", "R",
      ""};  // an empty argument stays an element of its own
  EXPECT_EQ(launch.shellArguments, expected);
  EXPECT_EQ(launch.commandLine,
            "pwsh -NoLogo -NoProfile -NonInteractive -ExecutionPolicy Bypass -File \"" +
                install.script().string() +
                "\" --role core --stop-event S --ready-event R \"\"");
}

// Pins the order of the checks as well as their messages: with both faults present, the missing
// script is reported and the wrong name is not.
TEST(PrepareShellLaunch, LayoutErrorsComeInTheirOrder) {
  struct Case {
    const char* name;
    void (*setUp)(const InstallRoot&);
    const char* program;
    const char* error;
  };
  const Case cases[] = {
      {"script missing", [](const InstallRoot&) {}, "kestova-core-worker",
       "product component worker script is missing"},
      // The script is checked before the name.
      {"script missing and a wrong name", [](const InstallRoot&) {}, "Kestova-Core-Worker",
       "product component worker script is missing"},
      {"folder in the script's place",
       [](const InstallRoot& i) { fs::create_directories(i.script()); }, "kestova-core-worker",
       "product component worker script is missing"},
      {"link to nothing",
       [](const InstallRoot& i) {
         fs::create_directories(i.script().parent_path());
         // The status query follows links, so a link whose target doesn't exist counts as absent,
         // unlike the loop of links in the next test, which is an error.
         fs::create_symlink(i.root() / "nowhere.ps1", i.script());
       },
       "kestova-core-worker", "product component worker script is missing"},
      {"wrong name", [](const InstallRoot& i) { i.addScript(); }, "Kestova-Core-Worker",
       "unrecognized product component worker name"},
      {"launcher's own name", [](const InstallRoot& i) { i.addScript(); },
       "talovin2-product-component-worker", "unrecognized product component worker name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new root for each case keeps one case's files from satisfying the next one's checks.
    InstallRoot install;
    c.setUp(install);
    EXPECT_EQ(failure(install, c.program), c.error);
  }
}

// A status query that fails for another reason than absence is the file-system error itself.
TEST(PrepareShellLaunch, ScriptStatusErrorIsReportedAsIs) {
  InstallRoot install;
  fs::create_directories(install.script().parent_path());
  fs::create_symlink(install.script(), install.script());  // a loop of links
  const std::string error = failure(install, "kestova-core-worker");
  // The library's wording may differ, so the test looks only for the failing operation and the
  // script's name, and then makes sure that the error was not turned into the "missing" message.
  EXPECT_NE(error.find("status"), std::string::npos) << error;
  EXPECT_NE(error.find("Talovin2-ProductComponentWorker.ps1"), std::string::npos) << error;
  EXPECT_EQ(error.find("script is missing"), std::string::npos) << error;
}

}  // namespace
}  // namespace kestova::component_worker

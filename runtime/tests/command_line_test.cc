/*
 * Checks how a command line, given as an argv array or one string, splits into program, switches
 * and arguments.
 */
#include "runtime/command_line.h"

#include <gtest/gtest.h>

namespace deskhelp::runtime {
namespace {

TEST(CommandLineTest, SwitchesValuesAndArguments) {
  const char* argv[] = {
      "/bin/deskhelp", "--url=https://example.test/a?b=c=d", "--type=", "-single", "file.txt", "--",
      "--not-a-switch"};
  auto line = CommandLine::CreateCommandLine();
  line->InitFromArgv(7, argv);
  EXPECT_EQ(line->GetProgram(), "/bin/deskhelp");
  // Only the first "=" ends the name; later ones stay in the value.
  EXPECT_EQ(line->GetSwitchValue("url"), "https://example.test/a?b=c=d");
  EXPECT_TRUE(line->HasSwitch("type"));
  EXPECT_EQ(line->GetSwitchValue("type"), "");
  EXPECT_TRUE(line->HasSwitch("single"));
  // The bare "--" ends the switches and is itself dropped.
  EXPECT_FALSE(line->HasSwitch("not-a-switch"));
  EXPECT_FALSE(line->HasSwitch("missing"));
  // An absent switch also reads as "", so only HasSwitch tells it from "--type=".
  EXPECT_EQ(line->GetSwitchValue("missing"), "");
  EXPECT_EQ(line->GetArguments(), (std::vector<std::string>{"file.txt", "--not-a-switch"}));
  EXPECT_EQ(line->GetSwitchNames(), (std::vector<std::string>{"url", "type", "single"}));
}

TEST(CommandLineTest, FromStringWithQuotesAndRepeats) {
  auto line = CommandLine::CreateCommandLine();
  // In this raw string the backslash reaches the parser, which keeps "arg one" whole.
  line->InitFromString(R"(prog --title="a b" --x=1 --x=2 arg\ one)");
  EXPECT_EQ(line->GetSwitchValue("title"), "a b");
  EXPECT_EQ(line->GetSwitchValue("x"), "2");  // the last one wins
  EXPECT_EQ(line->GetArguments(), std::vector<std::string>{"arg one"});
  // Parsing again replaces the earlier result, even with empty input.
  line->InitFromString("");
  EXPECT_FALSE(line->HasSwitches());
  EXPECT_EQ(line->GetProgram(), "");
}

}  // namespace
}  // namespace deskhelp::runtime

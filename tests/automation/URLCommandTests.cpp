// SPDX-License-Identifier: Apache-2.0
#include "automation/URLCommand.h"

#include <gtest/gtest.h>

namespace dorvane::test {
namespace {

using Kind = URLCommand::Kind;

const auto now = *parseISO8601("2026-03-04T05:06:07Z");

TEST(URLCommand, parsesLinks) {
    const std::pair<const char*, URLCommand> cases[] = {
        {"dorvane://start?vm=Ubuntu", {Kind::start, "Ubuntu"}},
        {"DORVANE://START?vm=Ubuntu", {Kind::start, "Ubuntu"}},
        {"dorvane:stop?vm=Ubuntu", {Kind::stop, "Ubuntu"}},
        {"dorvane://show/?vm=My%20PC&x=1", {Kind::show, "My PC"}},
        {"dorvane://show?x&vm=a%2Fb%26c%3D%23", {Kind::show, "a/b&c=#"}},
        {"dorvane://start?vm=C++", {Kind::start, "C++"}},
        {"dorvane://start?v%6D=B%C3%BCro", {Kind::start, "Büro"}},
        {"dorvane://start?vm=Mein Büro", {Kind::start, "Mein Büro"}},
        {"dorvane://start?vm=%0A%20a%20b%09#part", {Kind::start, "a b"}},
        {"dorvane://start?vm=a=b?c:d@e", {Kind::start, "a=b?c:d@e"}},
        {"dorvane://user:word@start:80/x/y?vm=a", {Kind::start, "a"}},
        {"dorvane://stop?vm=a&vm=b", {Kind::stop, "a"}},
        {"dorvane://start?vm=a&name=n", {Kind::start, "a"}},
        {"dorvane://snapshot?name=before%20update&vm=a", {Kind::snapshot, "a", "before update"}},
        {"dorvane://snapshot?vm=a", {Kind::snapshot, "a", "Shortcut 2026-03-04T05:06:07"}},
        {"dorvane://snapshot?vm=a&name=", {Kind::snapshot, "a", "Shortcut 2026-03-04T05:06:07"}},
        {"dorvane:snapshot?vm=a&name&name=b", {Kind::snapshot, "a", "Shortcut 2026-03-04T05:06:07"}},
    };
    for (const auto& [url, command] : cases) {
        const auto parsed = URLCommand::parse(url, now);
        ASSERT_TRUE(parsed) << url;
        EXPECT_EQ(*parsed, command) << url << ": " << parsed->vm << ", " << parsed->name;
    }
}

TEST(URLCommand, ignoresWhatIsNoCommand) {
    for (const auto* withoutCommand :
         {"", "start?vm=a", "//start?vm=a", "http://start?vm=a", "dorvane://reboot?vm=a", "dorvane://?vm=a",
          "dorvane:///start?vm=a", "dorvane:/start?vm=a", "dorvane:%2F%2Fstart?vm=a",
          "dorvane://start%2Fx?vm=a", "dorvane:start/now?vm=a", "dorvane", "dorvane://st art?vm=a"})
        EXPECT_FALSE(URLCommand::parse(withoutCommand, now)) << withoutCommand;
    for (const auto* withoutMachine :
         {"dorvane://start", "dorvane://start?vm", "dorvane://start?vm=", "dorvane://start?vm=%20%20",
          "dorvane://start?VM=Ubuntu", "dorvane://start?vm&vm=b", "dorvane://start?vm=%zz",
          "dorvane://start?vm=%ff", "dorvane://start#?vm=a", "dorvane://start?#vm=a",
          "dorvane://start?vm=a&b=%1"})
        EXPECT_FALSE(URLCommand::parse(withoutMachine, now)) << withoutMachine;
}

TEST(URLCommand, takesAMegabyte) {
    const std::string name(1 << 20, 'a');
    EXPECT_EQ(URLCommand::parse("dorvane://start?vm=" + name, now)->vm, name);
    std::string manyItems = "dorvane://start?";
    while (manyItems.size() < 1 << 20) manyItems += "a=%20&";
    EXPECT_EQ(URLCommand::parse(manyItems + "vm=b", now)->vm, "b");
}

}  // namespace
}  // namespace dorvane::test

// The DHCP client file rewrite as a function of its text.
#include "dhcp_config.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using vantrel::ClientIdText;
using vantrel::RewriteClientId;

TEST(DhcpClientId, TextIsHardwareTypeZeroAndUpperCaseHex)
{
    // Each byte becomes two upper-case hex digits after a leading 00:, joined by colons, so an
    // empty list leaves just 00:.
    const std::vector<uint8_t> bytes = {0x01, 0xAB, 0x0C};
    EXPECT_EQ(ClientIdText(bytes), "00:01:AB:0C");
    EXPECT_EQ(ClientIdText({}), "00:");
    std::vector<uint8_t> forty(40, 0xFF);
    std::string text = ClientIdText(forty);
    // 40 bytes give 3 + 40 * 3 - 1 = 122 characters: the prefix, two digits a byte and one colon
    // between each pair.
    EXPECT_EQ(text.size(), 3u + 40 * 3 - 1);
    EXPECT_LT(text.size(), 125u) << "fits the field it was sized for";
}

TEST(DhcpClientId, RewriteTable)
{
    const std::string block = "timeout 30;\n"
                              "interface \"eth0\" {\n"
                              "  send dhcp-client-identifier 00:11:22;\n"
                              "  request subnet-mask, routers;\n"
                              "}\n";
    struct Case {
        const char* name;
        std::string config;
        std::optional<std::string> identifier;
        std::string expected;
    };
    // Taken together, the cases expect every uncommented send dhcp-client-identifier line to go.
    // The new one is added right after each line that opens an interface statement, even one
    // closed on that same line. With no identifier or no interface statement nothing is added. A
    // line longer than 255 bytes stays whole, so the words near its end are not read as a
    // statement.
    const Case cases[] = {
        {"the block gets the new identifier in place of the old", block, "00:01:AB:0C",
         "timeout 30;\n"
         "interface \"eth0\" {\n"
         "  send dhcp-client-identifier 00:01:AB:0C;\n"
         "  request subnet-mask, routers;\n"
         "}\n"},
        {"no identifier: the old one goes, none comes", block, std::nullopt,
         "timeout 30;\ninterface \"eth0\" {\n  request subnet-mask, routers;\n}\n"},
        {"a commented identifier stays", "interface \"eth0\" {\n\t# send dhcp-client-identifier 00:99;\n}\n",
         "00:", "interface \"eth0\" {\n  send dhcp-client-identifier 00:;\n\t# send dhcp-client-identifier 00:99;\n}\n"},
        {"no interface statement: identifiers go, none is added",
         "send dhcp-client-identifier 00:01;\n\t send dhcp-client-identifier 00:02;\nretry 60;\n", "00:01",
         "retry 60;\n"},
        {"every interface statement gets one",
         "interface \"eth0\" { }\ninterface \"eth1\" {\n}\n", "00:05",
         "interface \"eth0\" { }\n  send dhcp-client-identifier 00:05;\n"
         "interface \"eth1\" {\n  send dhcp-client-identifier 00:05;\n}\n"},
        {"a last line without its line feed", "interface \"eth0\" {}", "00:07",
         "interface \"eth0\" {}\n  send dhcp-client-identifier 00:07;\n"},
        {"a line longer than 255 bytes is one line",
         "option x " + std::string(300, 'a') + " send dhcp-client-identifier;\n", "00:",
         "option x " + std::string(300, 'a') + " send dhcp-client-identifier;\n"},
        {"an empty file stays empty", "", "00:01", ""},
        {"other statements that begin alike stay", "interfaces-are-many;\nsend host-name \"x\";\n", std::nullopt,
         "interfaces-are-many;\nsend host-name \"x\";\n"},
    };
    // The case's name tells which row failed.
    for (const Case& c : cases)
        EXPECT_EQ(RewriteClientId(c.config, c.identifier), c.expected) << c.name;
}

} // namespace

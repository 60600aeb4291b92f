/*
 * The tests build small trees by hand, run them through the writers, the value conversion and the
 * label guard, and compare the results with literal text. CBOR output is compared as upper-case
 * hex, so a mismatch can be read byte by byte, and the text form is compared as it is. Most cases
 * go through the public writers, which build the adapter themselves. The malformed tree is also
 * checked through the captured log, because a skipped branch leaves nothing in the output.
 */
#include "metrics/metric-format.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "common/exception.h"
#include "threading/test-log-capture.h"

namespace vyr::metrics_format {
namespace {

// Leaf fills only the value and Group only the children, so no tree built here has a node with
// both. The adapter looks at the value first and would not walk the children of such a node.
TreeNode Leaf(metrics::Value value) {
    return TreeNode{std::move(value), std::nullopt};
}
TreeNode Group(Tree children) {
    return TreeNode{std::nullopt, std::move(children)};
}

std::string Hex(const std::string& bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string text;
    // The loop variable has to be unsigned: with a signed char a byte such as 0xA4 would be
    // negative and the shift would index in front of the digits. As written, 0xA4 gives digits 10
    // and 4, "A4".
    for (const unsigned char c : bytes) {
        text += digits[c >> 4];
        text += digits[c & 15];
    }
    return text;
}

// Hex of a CBOR text item of up to 23 bytes.
std::string Text(const std::string& text) {
    // The length sits in the low five bits of the head, so this one-byte form holds only up to 23.
    // "labels" has 6 bytes and starts with 66.
    std::string bytes(1, static_cast<char>(0x60 + text.size()));
    return Hex(bytes + text);
}

std::string Cbor(const Tree& tree) {
    std::ostringstream stream;
    WriteCbor(stream, tree);
    return Hex(stream.str());
}

std::string TextForm(const Tree& tree) {
    std::ostringstream stream;
    WriteText(stream, tree);
    return stream.str();
}

TEST(MetricFormat, AnEmptyTreeIsFourEmptyEntries) {
    // All four entries are written even without data, so a reader can rely on the keys being
    // there. Without a "now" leaf the timestamp stays 0.
    EXPECT_EQ(Cbor({}), "A4" + Text("default_labels") + "A0" + Text("labels") + "A0" +
                            Text("metrics") + "A0" + Text("timestamp") + "00");
    EXPECT_EQ(TextForm({}), "");
}

TEST(MetricFormat, ASmallTreeGivesTheHandWrittenDocumentAndLines) {
    const Tree tree = {
        {"default_labels", Group({{"instance", Leaf(std::string("10.0.0.5"))},
                                  {"role", Leaf(std::string("win-guest"))}})},
        {"general", Group({{"now", Leaf(Datetime{17'000'000'000'000'000})},
                           {"uptime", Leaf(std::uint64_t{5})}})},
        {"sockets",
         Group({{"in", Group({{"a|b", Group({{"bytes", Leaf(std::uint64_t{300})}})}})}})},
    };
    // Label set 0 is the empty one of general_uptime, met first; set 1 holds direction and
    // socketstring. "A10005" is thus one point, index 0 with value 5, and "A101" with "19012C" is
    // index 1 with 300. The "now" leaf gives no series but the timestamp: 17'000'000'000'000'000
    // ticks divided by 10'000'000 are 1'700'000'000 seconds, hex 6553F100.
    const std::string expected = "A4" + Text("default_labels") + "A2" + Text("instance") +
                                 Text("10.0.0.5") + Text("role") + Text("win-guest") +
                                 Text("labels") + "A2" + "00A0" + "01A2" + Text("direction") +
                                 Text("in") + Text("socketstring") + Text("a|b") + Text("metrics") +
                                 "A2" + Text("general_uptime") + "A10005" + Text("sockets_bytes") +
                                 "A101" + "19012C" + Text("timestamp") + "1A6553F100";
    EXPECT_EQ(Cbor(tree), expected);
    EXPECT_EQ(TextForm(tree),
              "general_uptime{instance=\"10.0.0.5\",role=\"win-guest\"} 5\n"
              "sockets_bytes{instance=\"10.0.0.5\",role=\"win-guest\",direction=\"in\","
              "socketstring=\"a|b\"} 300\n");
}

TEST(MetricFormat, HeadsTakeTheShortestForm) {
    // Each pair of neighbours stands on the two sides of a width change: 23 still fits the initial
    // byte, 24 needs one more byte, 256 two, 65536 four and 0x100000000 eight.
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "00"},
        {23, "17"},
        {24, "1818"},
        {255, "18FF"},
        {256, "190100"},
        {65535, "19FFFF"},
        {65536, "1A00010000"},
        {0xFFFFFFFF, "1AFFFFFFFF"},
        {0x100000000, "1B0000000100000000"},
    };
    for (const auto& [argument, hex] : cases) {
        std::ostringstream stream;
        WriteCborHead(stream, kCborUnsigned, argument);
        EXPECT_EQ(Hex(stream.str()), hex) << argument;
    }
    std::ostringstream map;
    WriteCborHead(map, kCborMap, 4);
    EXPECT_EQ(Hex(map.str()), "A4");
}

TEST(MetricFormat, AFailingStreamIsReported) {
    std::ostringstream stream;
    // The stream is already bad, so the first head written has to throw. An empty tree is enough,
    // since its document still starts with a map head.
    stream.setstate(std::ios::badbit);
    try {
        WriteCbor(stream, {});
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Cbor stream failure");
    }
}

TEST(MetricFormat, ValuesConvertByTheTable) {
    // Ticks are multiplied by 100 in unsigned arithmetic, so -1 wraps to 2^64 - 100. The state
    // names match by exact case. "ZZZ" sorts behind the whole table, which covers the search
    // ending past the last entry, where nothing may be read.
    const std::pair<metrics::Value, std::optional<std::uint64_t>> cases[] = {
        {metrics::Value(std::uint64_t{42}), 42},
        {metrics::Value(Datetime{1}), 100},
        {metrics::Value(Datetime{-1}), static_cast<std::uint64_t>(-100)},
        {metrics::Value(std::string("CLEAN_TRAFFIC")), 0},
        {metrics::Value(std::string("DIRTY_TRAFFIC")), 1},
        {metrics::Value(std::string("UNINITED_TRAFFIC")), 2},
        {metrics::Value(std::string("dirty_traffic")), std::nullopt},
        {metrics::Value(std::string("ZZZ")), std::nullopt},
        {metrics::Value(), std::nullopt},
        {metrics::Value(std::error_code(1, std::generic_category())), std::nullopt},
    };
    for (const auto& [value, expected] : cases) {
        EXPECT_EQ(ConvertValue(&value), expected) << value.index();
    }
    // A null pointer is allowed and means no number, just like a value that has no numeric form.
    EXPECT_EQ(ConvertValue(nullptr), std::nullopt);
}

// The text lines of a tree without default labels.
TEST(MetricFormat, InstanceGroupsBecomeLabels) {
    struct Case {
        const char* what;
        Tree tree;
        std::string lines;
    };
    const auto n = [](std::uint64_t v) { return Leaf(v); };
    // Lines come out in path order, not in walk order: "buffers" is walked before "out", yet
    // sockets_read_size precedes sockets_send. In the last case the paths {a, b_c} and {a_b, c}
    // both join to a_b_c with the same empty label set, so the later path's 2 replaces the 1.
    // ".vmdk" gets no short name because it is too short and has no slash, "p/d.VMDK" because the
    // suffix is compared by case.
    const Case cases[] = {
        {"replicator with a pool path",
         {{"replicators", Group({{"pool/disk7.vmdk",
                                  Group({{"tlog", Group({{"t1", Group({{"lag", n(3)}})}})}})}})}},
         "replicators_tlog_lag{replicator_name=\"pool/"
         "disk7.vmdk\",replicator_short=\"disk7.vmdk\",tlog=\"t1\"} 3\n"},
        {"replicator without a slash",
         {{"replicators",
           Group({{"disk7.vmdk", Group({{"tlog", Group({{"t1", Group({{"lag", n(3)}})}})}})}})}},
         "replicators_tlog_lag{replicator_name=\"disk7.vmdk\",tlog=\"t1\"} 3\n"},
        {"names that are not short forms",
         {{"replicators",
           Group({{".vmdk", Group({{"a", n(1)}})}, {"p/d.VMDK", Group({{"a", n(2)}})}})}},
         "replicators_a{replicator_name=\".vmdk\"} 1\nreplicators_a{replicator_name=\"p/d.VMDK\"} "
         "2\n"},
        {"replicator account and disk",
         {{"replicators",
           Group({{"r", Group({{"azure", Group({{"account", Leaf(std::string("acc"))}})},
                               {"disk", Group({{"d0", Group({{"bytes", n(9)}})}})}})}})}},
         "replicators_disk_bytes{account=\"acc\",disk=\"d0\",replicator_name=\"r\"} 9\n"},
        {"buffer_alloc keeps disk as a path part",
         {{"replicators",
           Group({{"r", Group({{"buffer_alloc", Group({{"disk", Group({{"used", n(4)}})}})}})}})}},
         "replicators_buffer_alloc_disk_used{replicator_name=\"r\"} 4\n"},
        {"delta_chain generations with ordinary tlog and disk",
         {{"delta_chain",
           Group({{"g1", Group({{"tlog", Group({{"disk", Group({{"n", n(5)}})}})}})}})}},
         "delta_chain_tlog_disk_n{gen=\"g1\"} 5\n"},
        {"tlog outside replicators is a path part",
         {{"tlog", Group({{"t1", Group({{"n", n(6)}})}})}},
         "tlog_t1_n{} 6\n"},
        {"volumes and tasks",
         {{"tasks_aggregated", Group({{"copy", Group({{"runs", n(2)}})}})},
          {"volumes", Group({{"C", Group({{"dirty", n(7)}})}})}},
         "tasks_aggregated_runs{task=\"copy\"} 2\nvolumes_dirty{volume=\"C\"} 7\n"},
        {"sockets with buffers and both directions",
         {{"sockets",
           Group({{"buffers", Group({{"send", n(10)}})},
                  {"out", Group({{"l|r", Group({{"read", Group({{"size", n(11)}})}})}})}})}},
         "sockets_read_size{direction=\"out\",socketstring=\"l|r\"} 11\nsockets_send{} 10\n"},
        {"azure account with api and connections",
         {{"azure",
           Group({{"acc",
                   Group({{"endpoint", Leaf(std::string("https://e"))},
                          {"api", Group({{"blob", Group({{"put", Group({{"count", n(3)}})}})}})},
                          {"connection", Group({{"idle_connections", n(2)},
                                                {"requests", Group({{"sent", n(8)}})},
                                                {"c1", Group({{"age", n(1)}})}})}})}})}},
         "azure_api_count{account=\"acc\",api=\"blob\",endpoint=\"https://e\",method=\"put\"} 3\n"
         "azure_connection_age{account=\"acc\",connection=\"c1\",endpoint=\"https://e\"} 1\n"
         "azure_idle_connections{account=\"acc\",endpoint=\"https://e\"} 2\n"
         "azure_requests_sent{account=\"acc\",endpoint=\"https://e\"} 8\n"},
        {"label values are escaped",
         {{"volumes", Group({{"a\"b\\c\nd", Group({{"n", n(1)}})}})}},
         "volumes_n{volume=\"a\\\"b\\\\c\\nd\"} 1\n"},
        {"paths joining to one text are merged",
         {{"a", Group({{"b_c", n(1)}})}, {"a_b", Group({{"c", n(2)}})}},
         "a_b_c{} 2\n"},
    };
    for (const auto& c : cases) {
        // The case's description is printed on a mismatch, since the loop would otherwise not tell
        // which tree failed.
        EXPECT_EQ(TextForm(c.tree), c.lines) << c.what;
    }
}

TEST(MetricFormat, OneLabelSetHasOneIndexAcrossPaths) {
    const Tree tree = {
        {"volumes",
         Group({{"C", Group({{"a", Leaf(std::uint64_t{1})}, {"b", Leaf(std::uint64_t{2})}})}})}};
    // Both leaves lie below volume C and share the set {volume: C}. The set is stored once, and
    // both series refer to it by index 0, as the two "A100.." points below show.
    MetricsAdapter adapter(tree);
    EXPECT_EQ(adapter.LabelSets().size(), 1u);
    EXPECT_EQ(adapter.Series().size(), 2u);
    EXPECT_EQ(Cbor(tree), "A4" + Text("default_labels") + "A0" + Text("labels") + "A1" + "00A1" +
                              Text("volume") + Text("C") + Text("metrics") + "A2" +
                              Text("volumes_a") + "A10001" + Text("volumes_b") + "A10002" +
                              Text("timestamp") + "00");
}

TEST(MetricFormat, AMalformedSubtreeIsSkippedWithALogLine) {
    ::vyr::testing::ClearLog();
    // Three faults are planted: a default label that is a number, a tlog nested in another tlog,
    // which would need the same label twice, and a socket direction that has no children. The
    // volumes group comes last to show that the walk goes on afterwards with no label or path part
    // left over from the failed branches.
    const Tree tree = {
        {"default_labels",
         Group({{"bad", Leaf(std::uint64_t{1})}, {"role", Leaf(std::string("r"))}})},
        {"replicators",
         Group(
             {{"r",
               Group({{"tlog",
                       Group({{"t1", Group({{"tlog",
                                             Group({{"t2", Group({{"n", Leaf(std::uint64_t{
                                                                            1})}})}})}})}})}})}})},
        {"sockets", Group({{"in", Leaf(std::uint64_t{3})}})},
        {"volumes", Group({{"C", Group({{"n", Leaf(std::uint64_t{4})}})}})},
    };
    // The labels group is walked like any other: its number is a series of its own.
    EXPECT_EQ(TextForm(tree), "default_labels_bad{role=\"r\"} 1\nvolumes_n{role=\"r\",volume=\"C\"} 4\n");
    // The inner tlog's own dispatch catches the exception, so the outer tlog and replicators
    // finish normally and the fault is logged once, not once per level.
    EXPECT_EQ(::vyr::testing::LogLines(1, "Attempt to insert non-unique label \"tlog\"").size(),
              1u);
    EXPECT_EQ(::vyr::testing::LogLines(1, "Skipped default label bad").size(), 1u);
    EXPECT_EQ(::vyr::testing::LogLines(1, "Skipped malformed metrics at sockets").size(), 1u);
}

TEST(MetricFormat, TheLabelGuardReleasesItsLabel) {
    BranchContext context;
    {
        BranchContext::LabelGuard guard(context);
        guard.Assign("a", "1");
        // A guard holds one label at a time, so a second Assign puts in "b" and then takes out
        // "a".
        guard.Assign("b", "2");
        EXPECT_EQ(context.labels, (std::map<std::string_view, std::string_view>{{"b", "2"}}));
        BranchContext::LabelGuard second(context);
        // The failed Assign leaves the second guard without a label. When it is destroyed, ahead
        // of the first guard, it must not remove the "b" that belongs to the first.
        EXPECT_THROW(second.Assign("b", "3"), RuntimeException);
    }
    EXPECT_TRUE(context.labels.empty());
}

}  // namespace
}  // namespace vyr::metrics_format

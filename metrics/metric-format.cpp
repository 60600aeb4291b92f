/*
 * A tree of metrics is flattened into numbered series and written as a CBOR document or as text
 * lines. Constructing a MetricsAdapter does the whole walk: each node's name is looked up in a
 * handler table, special groups turn child names into labels, and the other nodes extend the path.
 * The current path, the current labels and the table are shared by the whole walk, so guards undo
 * each change when a branch is left. The leaves end up as points under a path and a label-set
 * index, and the writers only read that result.
 */
#include "metrics/metric-format.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "common/exception.h"
#include "common/logging/log-exception.h"

namespace vyr::metrics_format {
namespace {

// Sorted by text for the binary search.
constexpr std::array<std::pair<std::string_view, std::uint64_t>, 3> kTrafficStates = {{
    {"CLEAN_TRAFFIC", 0},
    {"DIRTY_TRAFFIC", 1},
    {"UNINITED_TRAFFIC", 2},
}};

// Throws when the node has no value or the value is not text. The callers count on this:
// ReadDefaultLabels skips the one label, and a handler's exception ends its branch in Dispatch.
// The reference points into the tree.
const std::string& TextOf(const TreeNode& node) {
    return std::get<std::string>(node.value.value());
}

// Different paths can give the same text: {a, b_c} and {a_b, c} both become a_b_c. JoinedSeries
// merges such paths.
std::string JoinPath(const std::vector<std::string_view>& parts) {
    std::string text;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i != 0) {
            text += '_';
        }
        text += parts[i];
    }
    return text;
}

void CheckStream(std::ostream& stream) {
    if (stream.fail()) {
        throw std::runtime_error("Cbor stream failure");
    }
}

// The head carries the length in bytes, not in characters, and must be written before the text.
void WriteCborText(std::ostream& stream, std::string_view text) {
    WriteCborHead(stream, kCborText, text.size());
    stream.write(text.data(), static_cast<std::streamsize>(text.size()));
    CheckStream(stream);
}

void WriteCborLabels(std::ostream& stream,
                     const std::map<std::string_view, std::string_view>& labels) {
    WriteCborHead(stream, kCborMap, labels.size());
    for (const auto& [name, value] : labels) {
        WriteCborText(stream, name);
        WriteCborText(stream, value);
    }
}

// A backslash, a quote or a line break would otherwise end or garble the quoted label value. Other
// bytes pass unchanged.
void WriteEscaped(std::ostream& stream, std::string_view value) {
    for (const char c : value) {
        switch (c) {
            case '\\':
                stream << "\\\\";
                break;
            case '"':
                stream << "\\\"";
                break;
            case '\n':
                stream << "\\n";
                break;
            default:
                stream << c;
        }
    }
}

}  // namespace

std::optional<std::uint64_t> ConvertValue(const metrics::Value* value) {
    if (value == nullptr) {
        return std::nullopt;
    }
    switch (value->index()) {
        case metrics::kUnsigned:
            return std::get<metrics::kUnsigned>(*value);
        case metrics::kDatetime:
            // Converting before multiplying keeps the arithmetic unsigned, where an overflow is
            // defined and wraps. With 10'000'000 ticks to a second, as in Now, the result is in
            // nanoseconds.
            return static_cast<std::uint64_t>(std::get<metrics::kDatetime>(*value).ticks) * 100u;
        case metrics::kText: {
            const std::string& text = std::get<metrics::kText>(*value);
            const auto found = std::lower_bound(
                kTrafficStates.begin(), kTrafficStates.end(), text,
                [](const auto& entry, const std::string& key) { return entry.first < key; });
            // The search gives the first entry not less than the text, which may be the end or a
            // different name, so both are checked. "dirty_traffic" sorts behind the upper-case
            // names and ends at the end.
            if (found != kTrafficStates.end() && found->first == text) {
                return found->second;
            }
            return std::nullopt;
        }
        default:
            return std::nullopt;
    }
}

// The major type takes the top three bits of the first byte, and the low five hold the argument
// itself or a code for how many bytes follow. Map type with argument 4 is the single byte A4.
void WriteCborHead(std::ostream& stream, std::uint8_t majorType, std::uint64_t argument) {
    const auto initial = static_cast<std::uint8_t>(majorType << 5);
    std::array<char, 9> bytes{};
    std::size_t count = 0;
    auto bigEndian = [&](std::uint8_t additional, int width) {
        bytes[0] = static_cast<char>(initial | additional);
        for (int i = 0; i < width; ++i) {
            // The highest byte goes first, whatever the machine's byte order. 300 with width 2
            // gives 01 and then 2C, behind the initial byte.
            bytes[1 + i] = static_cast<char>(argument >> (8 * (width - 1 - i)));
        }
        count = 1 + static_cast<std::size_t>(width);
    };
    // The tests go from narrow to wide, so each value gets its shortest form. Codes 24 to 27
    // announce 1, 2, 4 or 8 further bytes.
    if (argument <= 23) {
        bytes[0] = static_cast<char>(initial | argument);
        count = 1;
    } else if (argument <= 0xFF) {
        bigEndian(24, 1);
    } else if (argument <= 0xFFFF) {
        bigEndian(25, 2);
    } else if (argument <= 0xFFFFFFFF) {
        bigEndian(26, 4);
    } else {
        bigEndian(27, 8);
    }
    stream.write(bytes.data(), static_cast<std::streamsize>(count));
    CheckStream(stream);
}

BranchContext::LabelGuard::~LabelGuard() {
    if (mName) {
        mContext.labels.erase(*mName);
    }
}

// The new label goes in before the old one is removed, so a refused name leaves the guard and the
// labels as they were. The map keeps views only, so the text behind the value must outlive the
// label.
void BranchContext::LabelGuard::Assign(std::string_view name, std::string_view value) {
    if (!mContext.labels.emplace(name, value).second) {
        VYR_THROW("Attempt to insert non-unique label \"" + std::string(name) + "\"");
    }
    if (mName) {
        mContext.labels.erase(*mName);
    }
    mName = name;
}

MetricsAdapter::ScopedHandlers::ScopedHandlers(
    MetricsAdapter& adapter, std::vector<std::pair<std::string_view, Handler>> changes)
    : mAdapter(adapter) {
    mSaved.reserve(changes.size());
    for (auto& [name, handler] : changes) {
        const auto found = mAdapter.mHandlers.find(name);
        // An absent name is saved as nullopt, which is different from a present but empty handler;
        // the destructor erases the first and puts back the second.
        mSaved.emplace_back(name, found != mAdapter.mHandlers.end()
                                      ? std::optional<Handler>(found->second)
                                      : std::nullopt);
        // An empty handler is a valid entry: it hides the outer one, and Dispatch then treats the
        // name as an ordinary path part.
        mAdapter.mHandlers[name] = std::move(handler);
    }
}

MetricsAdapter::ScopedHandlers::~ScopedHandlers() {
    // Undone in reverse, so a name listed twice would end with the handler it had before the first
    // change.
    for (auto saved = mSaved.rbegin(); saved != mSaved.rend(); ++saved) {
        if (saved->second) {
            mAdapter.mHandlers[saved->first] = std::move(*saved->second);
        } else {
            mAdapter.mHandlers.erase(saved->first);
        }
    }
}

// The paths and labels collected are views into the tree, so the tree must outlive the adapter.
// The handlers have to be in the table before the walk starts.
MetricsAdapter::MetricsAdapter(const Tree& tree) {
    mHandlers.emplace("now", [this](const TreeNode& node) { Now(node); });
    mHandlers.emplace("replicators", [this](const TreeNode& node) { Replicators(node); });
    mHandlers.emplace("sockets", [this](const TreeNode& node) { Sockets(node); });
    mHandlers.emplace("volumes", [this](const TreeNode& node) { PerChildLabel("volume", node); });
    mHandlers.emplace("delta_chain", [this](const TreeNode& node) { DeltaChain(node); });
    mHandlers.emplace("azure", [this](const TreeNode& node) { Azure(node); });
    mHandlers.emplace("tasks_aggregated",
                      [this](const TreeNode& node) { PerChildLabel("task", node); });
    ReadDefaultLabels(tree);
    WalkChildren(tree);
}

void MetricsAdapter::ReadDefaultLabels(const Tree& tree) {
    const auto found = tree.find("default_labels");
    if (found == tree.end() || !found->second.children) {
        return;
    }
    for (const auto& [name, node] : *found->second.children) {
        // Caught per label, so one bad entry does not cost the others.
        try {
            mDefaultLabels.emplace(name, TextOf(node));
        } catch (...) {
            LogExceptionDefault(std::current_exception(),
                                "Skipped default label " + name + " without a text value");
        }
    }
}

void MetricsAdapter::WalkChildren(const Tree& children) {
    for (const auto& [name, node] : children) {
        mContext.path.push_back(name);
        // An exception passing through here leaves the name on the path. The nearest Dispatch that
        // runs a handler cuts the path back.
        Dispatch(name, node);
        mContext.path.pop_back();
    }
}

void MetricsAdapter::Dispatch(std::string_view name, const TreeNode& node) {
    const auto found = mHandlers.find(name);
    if (found == mHandlers.end() || !found->second) {
        Default(node);
        return;
    }
    // A copy: the handler may change the table while it runs.
    const Handler handler = found->second;
    // The depth already includes this node's own name, so after the cut the log line names the
    // failing group. Points added before the failure stay in the result.
    const std::size_t depth = mContext.path.size();
    try {
        handler(node);
    } catch (...) {
        // Labels are released by their guards; the path is put back here.
        mContext.path.resize(depth);
        LogExceptionDefault(std::current_exception(),
                            "Skipped malformed metrics at " + JoinPath(mContext.path));
    }
}

// A value without a numeric form, such as ordinary text, is dropped without a log line.
void MetricsAdapter::Default(const TreeNode& node) {
    if (node.value) {
        if (const auto number = ConvertValue(&*node.value)) {
            AddPoint(*number);
        }
    } else if (node.children) {
        WalkChildren(*node.children);
    }
}

void MetricsAdapter::PerChildLabel(std::string_view label, const TreeNode& node) {
    if (!node.children) {
        return;
    }
    for (const auto& [name, child] : *node.children) {
        BranchContext::LabelGuard guard(mContext);
        guard.Assign(label, name);
        // Default is called directly instead of Dispatch, so the child's name is neither added to
        // the path nor looked up: a volume named "sockets" stays a volume. C with n = 4 below
        // volumes gives volumes_n{volume="C"} 4. The guard lives for one pass, as the next child
        // needs the same label name.
        Default(child);
    }
}

void MetricsAdapter::AddPoint(std::uint64_t number) {
    auto& points = mSeries[mContext.path];
    auto found = mLabelSets.find(mContext.labels);
    if (found == mLabelSets.end()) {
        // A new set gets the next number and a known one keeps its own, so the indices have no
        // gaps. WriteText needs that to use them as vector positions.
        found = mLabelSets.emplace(mContext.labels, mNextIndex++).first;
    }
    points[static_cast<std::uint32_t>(found->second)] = number;
}

// A "now" leaf sets the document's timestamp in whole seconds and never becomes a series. If
// several are met, the last one counts.
void MetricsAdapter::Now(const TreeNode& node) {
    if (node.value && node.value->index() == metrics::kDatetime) {
        mTimestamp = static_cast<std::uint64_t>(std::get<metrics::kDatetime>(*node.value).ticks /
                                                10'000'000);
    }
}

void MetricsAdapter::Replicators(const TreeNode& node) {
    if (!node.children) {
        return;
    }
    // Inside a replicator tlog and disk name labels, while the azure handler, which expects
    // accounts as children, is switched off. The former table is back when this method returns.
    ScopedHandlers scoped(*this, {{"tlog", [this](const TreeNode& n) { PerChildLabel("tlog", n); }},
                                  {"disk", [this](const TreeNode& n) { PerChildLabel("disk", n); }},
                                  {"buffer_alloc", [this](const TreeNode& n) { BufferAlloc(n); }},
                                  {"azure", Handler()}});
    for (const auto& [name, replicator] : *node.children) {
        BranchContext::LabelGuard nameLabel(mContext);
        BranchContext::LabelGuard shortLabel(mContext);
        BranchContext::LabelGuard accountLabel(mContext);
        nameLabel.Assign("replicator_name", name);
        const std::string_view view = name;
        const std::size_t slash = view.rfind('/');
        // "pool/disk7.vmdk" has its slash at position 4 and gives the short name "disk7.vmdk".
        // Without a slash the short name would only repeat the full one, so it is left out.
        if (view.size() > 5 && view.substr(view.size() - 5) == ".vmdk" &&
            slash != std::string_view::npos) {
            shortLabel.Assign("replicator_short", view.substr(slash + 1));
        }
        if (replicator.children) {
            // The account is looked up ahead of the walk so that it labels all of the replicator's
            // series, not just those below azure.
            const auto azure = replicator.children->find("azure");
            if (azure != replicator.children->end() && azure->second.children) {
                const auto account = azure->second.children->find("account");
                if (account != azure->second.children->end() && account->second.value) {
                    accountLabel.Assign("account", TextOf(account->second));
                }
            }
        }
        Default(replicator);
    }
}

void MetricsAdapter::BufferAlloc(const TreeNode& node) {
    if (!node.children) {
        return;
    }
    // Within buffer_alloc, disk is part of the path again, as in
    // replicators_buffer_alloc_disk_used. Returning brings back the label handler for the
    // replicator's other children.
    ScopedHandlers scoped(*this, {{"disk", Handler()}});
    WalkChildren(*node.children);
}

void MetricsAdapter::DeltaChain(const TreeNode& node) {
    // This matters for a delta_chain inside a replicator, where both names would otherwise still
    // produce labels.
    ScopedHandlers scoped(*this, {{"disk", Handler()}, {"tlog", Handler()}});
    PerChildLabel("gen", node);
}

void MetricsAdapter::Sockets(const TreeNode& node) {
    if (!node.children) {
        return;
    }
    for (const auto& [name, child] : *node.children) {
        if (name != "in" && name != "out") {
            // The group's name is left out of the path: send below buffers becomes sockets_send.
            Default(child);
            continue;
        }
        BranchContext::LabelGuard direction(mContext);
        direction.Assign("direction", name);
        // A direction without children throws here, which makes Dispatch log and drop the rest of
        // the sockets group.
        for (const auto& [key, socket] : child.children.value()) {
            BranchContext::LabelGuard socketString(mContext);
            socketString.Assign("socketstring", key);
            Default(socket);
        }
    }
}

// Only endpoint, api and connection are read from an account; other children are ignored. The
// parts are fetched by name, not through WalkChildren, so the path is extended by hand. If
// something throws between a push and its pop, Dispatch restores the path.
void MetricsAdapter::Azure(const TreeNode& node) {
    if (!node.children) {
        return;
    }
    for (const auto& [accountName, account] : *node.children) {
        if (!account.children) {
            continue;
        }
        BranchContext::LabelGuard accountLabel(mContext);
        accountLabel.Assign("account", accountName);
        const Tree& parts = *account.children;
        BranchContext::LabelGuard endpointLabel(mContext);
        if (const auto endpoint = parts.find("endpoint");
            endpoint != parts.end() && endpoint->second.value) {
            endpointLabel.Assign("endpoint", TextOf(endpoint->second));
        }
        if (const auto api = parts.find("api"); api != parts.end() && api->second.children) {
            mContext.path.push_back("api");
            for (const auto& [apiName, apiNode] : *api->second.children) {
                if (!apiNode.children) {
                    continue;
                }
                BranchContext::LabelGuard apiLabel(mContext);
                apiLabel.Assign("api", apiName);
                for (const auto& [method, methodNode] : *apiNode.children) {
                    if (!methodNode.children) {
                        continue;
                    }
                    BranchContext::LabelGuard methodLabel(mContext);
                    methodLabel.Assign("method", method);
                    Default(methodNode);
                }
            }
            mContext.path.pop_back();
        }
        if (const auto connection = parts.find("connection");
            connection != parts.end() && connection->second.children) {
            for (const auto& [name, child] : *connection->second.children) {
                // These two entries describe the account as a whole, so they get no connection
                // label and no "connection" in the path. The age of c1, in contrast, becomes
                // azure_connection_age with connection="c1".
                if (name == "idle_connections" && child.value) {
                    mContext.path.push_back("idle_connections");
                    AddPoint(std::get<std::uint64_t>(*child.value));
                    mContext.path.pop_back();
                } else if (name == "requests" && child.children) {
                    mContext.path.push_back("requests");
                    Default(child);
                    mContext.path.pop_back();
                } else {
                    mContext.path.push_back("connection");
                    BranchContext::LabelGuard connectionLabel(mContext);
                    connectionLabel.Assign("connection", name);
                    Default(child);
                    mContext.path.pop_back();
                }
            }
        }
    }
}

std::vector<std::pair<std::string, MetricsAdapter::Points>> MetricsAdapter::JoinedSeries() const {
    std::vector<std::pair<std::string, Points>> joined;
    std::unordered_map<std::string, std::size_t> where;
    for (const auto& [path, points] : mSeries) {
        std::string text = JoinPath(path);
        // The map stores a copy of the text with its position in the result, so the text can still
        // be moved below. Later paths with the same text find the first one's entry.
        const auto [found, inserted] = where.emplace(text, joined.size());
        if (inserted) {
            joined.emplace_back(std::move(text), points);
        } else {
            for (const auto& [index, number] : points) {
                // Points with different label sets are kept side by side; for the same set the
                // later path's number wins.
                joined[found->second].second[index] = number;
            }
        }
    }
    return joined;
}

void WriteCbor(std::ostream& stream, const Tree& tree) {
    const MetricsAdapter adapter(tree);
    // CBOR maps state their size up front, so this count and those below must match the pairs that
    // follow.
    WriteCborHead(stream, kCborMap, 4);
    WriteCborText(stream, "default_labels");
    WriteCborLabels(stream, adapter.DefaultLabels());
    WriteCborText(stream, "labels");
    WriteCborHead(stream, kCborMap, adapter.LabelSets().size());
    // The sets come in the order of their labels, not of their numbers, which is why each is
    // written with its index as the key.
    for (const auto& [labels, index] : adapter.LabelSets()) {
        WriteCborHead(stream, kCborUnsigned, static_cast<std::uint64_t>(index));
        WriteCborLabels(stream, labels);
    }
    WriteCborText(stream, "metrics");
    // The series are counted after joining, as merged paths would make the adapter's own count too
    // high.
    const auto series = adapter.JoinedSeries();
    WriteCborHead(stream, kCborMap, series.size());
    for (const auto& [name, points] : series) {
        WriteCborText(stream, name);
        WriteCborHead(stream, kCborMap, points.size());
        for (const auto& [index, number] : points) {
            WriteCborHead(stream, kCborUnsigned, index);
            WriteCborHead(stream, kCborUnsigned, number);
        }
    }
    WriteCborText(stream, "timestamp");
    WriteCborHead(stream, kCborUnsigned, adapter.Timestamp());
}

void WriteText(std::ostream& stream, const Tree& tree) {
    const MetricsAdapter adapter(tree);
    // Turns the map from set to index around, so that each point finds its labels directly. The
    // pointers stay valid because the adapter is not changed any more.
    std::vector<const MetricsAdapter::LabelSet*> byIndex(adapter.LabelSets().size());
    for (const auto& [labels, index] : adapter.LabelSets()) {
        byIndex[static_cast<std::size_t>(index)] = &labels;
    }
    auto writeLabel = [&](bool& first, std::string_view name, std::string_view value) {
        if (!first) {
            stream << ',';
        }
        first = false;
        stream << name << "=\"";
        WriteEscaped(stream, value);
        stream << '"';
    };
    for (const auto& [name, points] : adapter.JoinedSeries()) {
        for (const auto& [index, number] : points) {
            // The braces are written even when there are no labels, as in "sockets_send{} 10".
            // Default labels come ahead of the point's own, and the flag starts anew on each line
            // to place the commas.
            stream << name << '{';
            bool first = true;
            for (const auto& [label, value] : adapter.DefaultLabels()) {
                writeLabel(first, label, value);
            }
            for (const auto& [label, value] : *byIndex[index]) {
                writeLabel(first, label, value);
            }
            stream << "} " << number << '\n';
        }
    }
}

}  // namespace vyr::metrics_format

#pragma once
// The two output forms of a collected metrics tree: the CBOR document of the metric files and the
// text lines of the HTTP endpoint. Both flatten the tree into series first: a path of names, a
// label set and one number. Groups that name an instance (a replicator, a volume, a socket, an
// account ...) become label values instead of path parts, through a fixed table of handlers keyed
// by group name.
//
// Nothing here keeps state between calls; every write builds its own flattening from the tree.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/collector.h"

namespace vyr::metrics_format {

using Tree = metrics::Collector::Result;
using TreeNode = metrics::Collector::Node;

enum CborMajorType : std::uint8_t {
    kCborUnsigned = 0,
    kCborText = 3,
    kCborMap = 5,
};

// The written number of a value: unsigned numbers as they are, time stamps in nanoseconds since
// 1970 (the multiplication wraps), the traffic-state texts as 0, 1 and 2; anything else (and a null
// pointer) none.
std::optional<std::uint64_t> ConvertValue(const metrics::Value* value);

// One CBOR data-item head with its argument in the shortest form. Throws std::runtime_error "Cbor
// stream failure" when the stream fails.
void WriteCborHead(std::ostream& stream, std::uint8_t majorType, std::uint64_t argument);

// The metric file document: {"default_labels", "labels", "metrics", "timestamp"}.
void WriteCbor(std::ostream& stream, const Tree& tree);

// One line per series point: path{default labels,labels} number. Label values are escaped.
void WriteText(std::ostream& stream, const Tree& tree);

// Where the walk stands: the groups entered so far and the labels in force.
struct BranchContext {
    std::vector<std::string_view> path;
    std::map<std::string_view, std::string_view> labels;

    // A label in force for the guard's lifetime.
    class LabelGuard {
    public:
        explicit LabelGuard(BranchContext& context) noexcept : mContext(context) {}
        ~LabelGuard();
        LabelGuard(const LabelGuard&) = delete;
        LabelGuard& operator=(const LabelGuard&) = delete;

        // Puts the label in force, then drops the one the guard held before. A name already in
        // force throws RuntimeException "Attempt to insert non-unique label \"<name>\"".
        void Assign(std::string_view name, std::string_view value);

    private:
        BranchContext& mContext;
        std::optional<std::string_view> mName;
    };
};

// The flattened series of one tree.
class MetricsAdapter {
public:
    using Path = std::vector<std::string_view>;
    using LabelSet = std::map<std::string_view, std::string_view>;
    using Points = std::map<std::uint32_t, std::uint64_t>;

    explicit MetricsAdapter(const Tree& tree);

    // The series by joined path text ("a_b_c"), in path order; paths that join to the same text are
    // merged, a later point replacing an earlier one of the same label set.
    std::vector<std::pair<std::string, Points>> JoinedSeries() const;

    const std::map<Path, Points>& Series() const noexcept { return mSeries; }
    const std::map<LabelSet, std::int32_t>& LabelSets() const noexcept { return mLabelSets; }
    const std::map<std::string_view, std::string_view>& DefaultLabels() const noexcept {
        return mDefaultLabels;
    }
    std::uint64_t Timestamp() const noexcept { return mTimestamp; }

private:
    using Handler = std::function<void(const TreeNode&)>;

    // Sets handlers for a subtree and puts the earlier ones back when it ends.
    class ScopedHandlers {
    public:
        ScopedHandlers(MetricsAdapter& adapter,
                       std::vector<std::pair<std::string_view, Handler>> changes);
        ~ScopedHandlers();
        ScopedHandlers(const ScopedHandlers&) = delete;
        ScopedHandlers& operator=(const ScopedHandlers&) = delete;

    private:
        MetricsAdapter& mAdapter;
        std::vector<std::pair<std::string_view, std::optional<Handler>>> mSaved;
    };

    void ReadDefaultLabels(const Tree& tree);
    void WalkChildren(const Tree& children);
    void Dispatch(std::string_view name, const TreeNode& node);
    void Default(const TreeNode& node);
    void PerChildLabel(std::string_view label, const TreeNode& node);
    void AddPoint(std::uint64_t number);

    void Now(const TreeNode& node);
    void Replicators(const TreeNode& node);
    void BufferAlloc(const TreeNode& node);
    void DeltaChain(const TreeNode& node);
    void Sockets(const TreeNode& node);
    void Azure(const TreeNode& node);

    BranchContext mContext;
    std::map<Path, Points> mSeries;
    std::map<LabelSet, std::int32_t> mLabelSets;
    std::int32_t mNextIndex = 0;
    std::uint64_t mTimestamp = 0;
    // A name mapped to an empty handler has "no handler": the default rule applies.
    std::map<std::string_view, Handler> mHandlers;
    std::map<std::string_view, std::string_view> mDefaultLabels;
};

}  // namespace vyr::metrics_format

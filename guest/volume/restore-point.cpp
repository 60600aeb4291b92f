/*
 * Writes a restore point as text by visiting the variant; ToString goes through the same operator,
 * so both give identical text.
 */
#include "guest/volume/restore-point.h"

#include <ostream>
#include <sstream>

namespace vyr::guest {

std::ostream& operator<<(std::ostream& stream, const RestorePoint& point) {
    struct Writer {
        std::ostream& stream;
        void operator()(const LongTermRestorePoint& longTerm) const {
            stream << "long-term restore point, id: " << longTerm.id << ", type: " << longTerm.type;
        }
        void operator()(const ShortTermRestorePoint&) const { stream << "short-term restore point"; }
    };
    // A valueless variant throws here before Writer runs, so nothing has reached the stream.
    std::visit(Writer{stream}, point);
    return stream;
}

std::string ToString(const RestorePoint& point) {
    std::ostringstream text;
    text << point;
    return text.str();
}

}  // namespace vyr::guest

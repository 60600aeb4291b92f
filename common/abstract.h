#pragma once
// The marker base of the program's interfaces: `class IThing : public Abstract<IThing>`. It gives the
// interface a virtual destructor and makes it neither copyable nor movable, so an implementation is always
// used through a pointer and never sliced.

namespace vyr {

template <class Interface>
class Abstract {
public:
    Abstract(const Abstract&) = delete;
    Abstract& operator=(const Abstract&) = delete;
    virtual ~Abstract() = default;

protected:
    Abstract() = default;
};

}  // namespace vyr

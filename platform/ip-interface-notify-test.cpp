// Link notifications and look-ups against sockets whose kernel side the test plays: only the
// kernel's messages count, the dump is told apart from other sockets' requests, lost notifications
// and a failing socket are reported, and a look-up ends when its answer is lost. One test sends a
// message to a real subscription from another real socket.
#include "platform/ip-interface-notify.h"

#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ip-interface-notify-socket.h"
#include "platform/ip-interface-notify-test-util.h"

namespace vyr::platform {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

constexpr uint16_t kArpEther = 1;

// The length field leaves out the trailing alignment while the buffer includes it, so messages can
// be laid end to end. A body of 5 bytes would give a length of 21 (16 for the header) in a buffer
// of 24.
Bytes Message(uint16_t type, uint32_t seq, uint32_t port, const Bytes& body) {
    Bytes out(NLMSG_SPACE(body.size()));
    auto* header = reinterpret_cast<nlmsghdr*>(out.data());
    header->nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(body.size()));
    header->nlmsg_type = type;
    header->nlmsg_seq = seq;
    header->nlmsg_pid = port;
    std::copy(body.begin(), body.end(), static_cast<uint8_t*>(NLMSG_DATA(header)));
    return out;
}

// A link message (RTM_NEWLINK or RTM_DELLINK) of an Ethernet link; `padding` bytes of attributes
// make it long.
Bytes Link(uint16_t type, int index, uint32_t seq = 0, uint32_t port = 0, size_t padding = 0) {
    // The padding stays zero and follows the fixed link structure, so it changes the message's
    // size but not the index or type it reports.
    ifinfomsg info{};
    info.ifi_family = AF_UNSPEC;
    info.ifi_type = kArpEther;
    info.ifi_index = index;
    Bytes body(sizeof info + padding);
    std::memcpy(body.data(), &info, sizeof info);
    return Message(type, seq, port, body);
}

// Ends a dump. The sequence number and port must be those of the dump request, or the message
// belongs to somebody else's dump.
Bytes Done(uint32_t seq, uint32_t port) {
    return Message(NLMSG_DONE, seq, port, Bytes(sizeof(int)));
}

// An error of 0 is netlink's acknowledgement of a request; a failure is a negative errno value,
// such as -ENODEV.
Bytes Error(int error, uint32_t seq, uint32_t port) {
    nlmsgerr body{};
    body.error = error;
    Bytes bytes(sizeof body);
    std::memcpy(bytes.data(), &body, sizeof body);
    return Message(NLMSG_ERROR, seq, port, bytes);
}

// Puts several messages into one datagram, as the kernel may do. Each part is already padded by
// Message, so the next header starts aligned.
Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// The kernel's side of the sockets the code under test opens, over datagram socket pairs. Every
// datagram the test writes starts with a header: the sender's port (0: the kernel) and an errno
// value that the receive reports in place of data.
class FakeKernel {
public:
    // The port handed to the code under test as its own. Answers meant for it carry this value in
    // their header; unsolicited link changes carry 0.
    static constexpr uint32_t kPort = 4711;

    // The default of 30 s outlasts the 10 s that the look-up test waits, so a look-up that ends
    // just by timing out is caught there as still waiting.
    explicit FakeKernel(std::chrono::milliseconds answerTimeout = 30s) {
        // These calls keep a pointer to this object, and copies of them do too, so the fake must
        // outlive every subscription or look-up that uses it.
        calls_.open = [this](uint32_t groups, uint32_t& port) {
            int ends[2];
            if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, ends) != 0) {
                return UniqueFd();
            }
            // The socket may be opened on another thread than the test's, so the peer and the
            // groups are stored under the lock, and the notification wakes a Request already
            // waiting for them.
            std::lock_guard lock(mutex_);
            peer_.Reset(ends[1]);
            groups_ = groups;
            port = kPort;
            opened_.notify_all();
            return UniqueFd(ends[0]);
        };
        calls_.send = [](int fd, const void* message, size_t size) {
            return send(fd, message, size, 0) == static_cast<ssize_t>(size);
        };
        calls_.receive = [](int fd, void* buffer, size_t size) {
            // The spare byte reveals an overlong datagram, since recv silently cuts one to the
            // buffer. With a size of 100, a body of 150 arrives as 101 bytes, which is more than
            // 100, so it is marked truncated and 100 bytes are passed on.
            Bytes raw(sizeof(Header) + size + 1);
            RouteDatagram datagram;
            // With nothing waiting this fails at once and the errno is handed on, in keeping with
            // a receive that must not block.
            const ssize_t got = recv(fd, raw.data(), raw.size(), MSG_DONTWAIT);
            if (got < 0) {
                datagram.error = errno;
                return datagram;
            }
            Header header{};
            std::memcpy(&header, raw.data(), sizeof header);
            if (header.error != 0) {
                datagram.error = header.error;
                return datagram;
            }
            const size_t body = static_cast<size_t>(got) - sizeof header;
            datagram.truncated = body > size;
            datagram.size = static_cast<ssize_t>(std::min(body, size));
            std::memcpy(buffer, raw.data() + sizeof header, static_cast<size_t>(datagram.size));
            // The origin comes from the test's own header and not from the netlink header, so a
            // test can forge a message whose sequence number and port are right and whose sender
            // is wrong.
            datagram.fromKernel = header.sender == 0;
            return datagram;
        };
        calls_.answerTimeout = answerTimeout;
        calls_.log = [this](LogSeverity severity, std::string_view line) {
            std::lock_guard lock(mutex_);
            // Severities other than Error are all recorded with the W prefix, and the expected
            // lines in the tests include that prefix.
            log_.push_back((severity == LogSeverity::Error ? "E " : "W ") + std::string(line));
            logged_.notify_all();
        };
    }

    const RouteSocketCalls& Calls() const { return calls_; }

    // Waits (at most 10 s) for the code under test to open its socket and send a request; the
    // request's header, or a zero header on time-out.
    nlmsghdr Request(ifinfomsg* info = nullptr) {
        int fd = -1;
        {
            std::unique_lock lock(mutex_);
            if (!opened_.wait_for(lock, 10s, [this] { return peer_.Valid(); })) {
                return {};
            }
            // The descriptor is copied out so that the long poll below runs without the lock,
            // which the log call and Groups also need.
            fd = peer_.Get();
        }
        pollfd input{fd, POLLIN, 0};
        Bytes raw(4096);
        if (poll(&input, 1, 10000) != 1 || recv(fd, raw.data(), raw.size(), 0) < 0) {
            return {};
        }
        nlmsghdr header{};
        std::memcpy(&header, raw.data(), sizeof header);
        if (info != nullptr) {
            // The buffer is larger than both structures and starts zeroed, so a short request
            // yields zero fields rather than a read past its end.
            std::memcpy(info, raw.data() + NLMSG_HDRLEN, sizeof *info);
        }
        return header;
    }
    // Meaningful after Request has returned a request, because the value is 0 until the socket has
    // been opened.
    uint32_t Groups() {
        std::lock_guard lock(mutex_);
        return groups_;
    }

    // One datagram from `sender` (0: the kernel).
    void Send(const Bytes& body, uint32_t sender = 0) { Write(Header{sender, 0}, body); }
    // The receive that takes this reports `error`.
    void Fail(int error) { Write(Header{0, error}, {}); }
    // The initial dump's answer: links present before the subscription.
    void Dump(uint32_t seq, std::initializer_list<int> indexes) {
        // The links and the end of the dump travel in one datagram. Dump(seq, {1}) sends link 1
        // and then the end message, both with the request's sequence number and kPort.
        Bytes answer;
        for (int index : indexes) {
            const Bytes link = Link(RTM_NEWLINK, index, seq, kPort);
            answer.insert(answer.end(), link.begin(), link.end());
        }
        Send(Join({answer, Done(seq, kPort)}));
    }

    // Waits (at most 10 s) for a log line that contains `part`.
    bool WaitForLog(const std::string& part) {
        std::unique_lock lock(mutex_);
        // The condition is tested before the first sleep, so a line logged before this call counts
        // as well.
        return logged_.wait_for(lock, 10s, [&] {
            return std::any_of(log_.begin(), log_.end(), [&](const std::string& line) {
                return line.find(part) != std::string::npos;
            });
        });
    }
    std::vector<std::string> Log() {
        std::lock_guard lock(mutex_);
        return log_;
    }

private:
    struct Header {
        uint32_t sender;
        int error;
    };

    void Write(const Header& header, const Bytes& body) {
        Bytes raw(sizeof header);
        std::memcpy(raw.data(), &header, sizeof header);
        raw.insert(raw.end(), body.begin(), body.end());
        // The lock keeps the peer from being replaced during the send. A failed assertion below
        // leaves this function alone, and the calling test runs on with the failure recorded.
        std::lock_guard lock(mutex_);
        ASSERT_TRUE(peer_.Valid()) << "nothing opened a socket";
        ASSERT_EQ(send(peer_.Get(), raw.data(), raw.size(), 0), static_cast<ssize_t>(raw.size()))
            << std::strerror(errno);
    }

    RouteSocketCalls calls_;
    std::mutex mutex_;
    std::condition_variable opened_;
    std::condition_variable logged_;
    // The kernel's end of the pair. It is invalid until the code under test opens its socket,
    // which is the condition Request waits for.
    UniqueFd peer_;
    uint32_t groups_ = 0;
    std::vector<std::string> log_;
};

// What a subscription's callback was told, as "add 8", "remove 1", "change 3" or "change -" for a
// notification without a row.
class Recorder {
public:
    // A plain function pointer cannot carry an object, so the recorder travels as the context. It
    // must stay alive until the subscription is cancelled.
    static void Callback(void* context, const MibIpInterfaceRow* row, MibNotificationType type) {
        auto* self = static_cast<Recorder*>(context);
        // Indexed by the notification type's numeric value, so the order of the names must follow
        // the enumeration.
        static const char* const kNames[] = {"change", "add", "remove", "initial"};
        std::string text = type <= MibInitialNotification ? kNames[type] : "unknown";
        text += row == nullptr ? std::string(" -") : " " + std::to_string(row->interfaceIndex);
        // A wrong LUID is added to the text, which makes the comparison with the expected events
        // fail and show it. Link 1 is exempt because it is the loopback in the real network test,
        // and added text would stop WaitForLink(1) from matching.
        if (row != nullptr && row->interfaceLuid != MakeNetLuid(6, row->interfaceIndex) &&
            row->interfaceIndex != 1) {
            text += " (LUID " + std::to_string(row->interfaceLuid) + ")";
        }
        std::lock_guard lock(self->mutex_);
        self->events_.push_back(text);
        self->changed_.notify_all();
    }

    // Waits (at most 10 s) until `count` notifications came.
    bool WaitForCount(size_t count) {
        std::unique_lock lock(mutex_);
        // More notifications than expected also satisfy this, so a test has to compare the whole
        // list afterwards.
        return changed_.wait_for(lock, 10s, [&] { return events_.size() >= count; });
    }
    // Waits (at most 10 s) for a notification about link `index`.
    bool WaitForLink(int index) {
        // The leading space makes the number match whole: " 1" ends "change 1" but not "add 11".
        const std::string suffix = " " + std::to_string(index);
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] {
            return std::any_of(events_.begin(), events_.end(), [&](const std::string& event) {
                return event.size() >= suffix.size() &&
                       event.compare(event.size() - suffix.size(), suffix.size(), suffix) == 0;
            });
        });
    }
    std::vector<std::string> Events() {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> events_;
};

TEST(IpInterfaceNotifyTest, ASubscriptionTakesOnlyTheKernelsNotificationsAndReportsLosses) {
    using Kernel = FakeKernel;
    constexpr uint32_t kOther = 4242;  // another process's socket
    struct Case {
        const char* label;
        // Plays the kernel after the dump request of sequence number `seq`.
        std::function<void(Kernel&, uint32_t seq)> play;
        // The exact notifications in order; their number is also how many the test waits for.
        std::vector<std::string> events;
        std::string logLine;  // part of a line the subscription writes, or empty
    };
    const Case cases[] = {
        {"messages from other sockets are dropped",
         [](Kernel& kernel, uint32_t seq) {
             kernel.Dump(seq, {1});
             // These two look just like kernel notifications apart from their sender. If they were
             // taken, "add 7" and "remove 1" would come ahead of "add 8".
             kernel.Send(Link(RTM_NEWLINK, 7), 999);
             kernel.Send(Link(RTM_DELLINK, 1), 999);
             kernel.Send(Join({Link(RTM_NEWLINK, 8), Link(RTM_DELLINK, 1)}));
         },
         {"add 8", "remove 1"},
         ""},
        {"another socket's request during the dump is no present link",
         [](Kernel& kernel, uint32_t seq) {
             // Link 5 has the dump's sequence number but another socket's port, so it must not be
             // filed silently as already present. It is reported as "add 5", while links 1 and 2
             // of the real dump produce no event.
             kernel.Send(Join(
                 {Link(RTM_NEWLINK, 1, seq, Kernel::kPort), Link(RTM_NEWLINK, 5, seq, kOther)}));
             kernel.Send(
                 Join({Link(RTM_NEWLINK, 2, seq, Kernel::kPort), Done(seq, Kernel::kPort)}));
             // Both links are known by now, link 1 from the dump and link 5 from the message
             // inside it, so each gives a change and not an add.
             kernel.Send(Link(RTM_NEWLINK, 1));
             kernel.Send(Link(RTM_NEWLINK, 5));
         },
         {"add 5", "change 1", "change 5"},
         ""},
        {"a datagram longer than the buffer",
         [](Kernel& kernel, uint32_t seq) {
             kernel.Dump(seq, {1});
             // Link 9 lies whole within the buffer and is reported. Link 10 with its 40000 bytes
             // of padding is cut off, so it shows up as a change without a row.
             kernel.Send(Join({Link(RTM_NEWLINK, 9), Link(RTM_NEWLINK, 10, 0, 0, 40000)}));
             kernel.Send(Link(RTM_NEWLINK, 11));
         },
         {"add 9", "change -", "add 11"},
         "W IP interface notifications: link changes were lost (a message was longer than the "
         "receive buffer)"},
        {"an overrun socket",
         [](Kernel& kernel, uint32_t seq) {
             kernel.Dump(seq, {1});
             // Netlink reports ENOBUFS when it had to drop messages. The socket still works, so
             // the subscription must announce the loss and go on to report link 3.
             kernel.Fail(ENOBUFS);
             kernel.Send(Link(RTM_NEWLINK, 3));
         },
         {"change -", "add 3"},
         "W IP interface notifications: link changes were lost (the socket overran)"},
        {"a failing socket ends the subscription with one change",
         [](Kernel& kernel, uint32_t seq) {
             kernel.Dump(seq, {1});
             kernel.Fail(EIO);
             // Sent after the fatal error, so an "add 3" in the events would mean that the
             // subscription had kept reading.
             kernel.Send(Link(RTM_NEWLINK, 3));
         },
         {"change -"},
         "E IP interface notifications: reading the link socket failed (Input/output error); no "
         "further link changes are reported"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Kernel kernel;
        Recorder recorder;
        IpInterfaceNotification* handle = nullptr;
        ASSERT_EQ(NotifyIpInterfaceChangeOn(kernel.Calls(), AF_UNSPEC, &Recorder::Callback,
                                            &recorder, false, &handle),
                  ERROR_SUCCESS);
        // The request has to be read before playing the case, since the answers must repeat its
        // sequence number.
        const nlmsghdr dump = kernel.Request();
        EXPECT_EQ(kernel.Groups(), static_cast<uint32_t>(RTMGRP_LINK));
        EXPECT_EQ(dump.nlmsg_type, RTM_GETLINK);
        EXPECT_EQ(dump.nlmsg_flags & NLM_F_DUMP, NLM_F_DUMP);
        c.play(kernel, dump.nlmsg_seq);
        EXPECT_TRUE(recorder.WaitForCount(c.events.size()))
            << "only " << recorder.Events().size() << " notifications came";
        if (!c.logLine.empty()) {
            EXPECT_TRUE(kernel.WaitForLog(c.logLine)) << "the log has no line with: " << c.logLine;
        }
        ASSERT_EQ(CancelMibChangeNotify2(handle), ERROR_SUCCESS);
        // Comparing the full list after the cancel can also expose notifications beyond the
        // awaited count.
        EXPECT_EQ(recorder.Events(), c.events);
        if (c.logLine.empty()) {
            EXPECT_EQ(kernel.Log(), std::vector<std::string>{});
        }
    }
}

TEST(IpInterfaceNotifyTest, ALookUpEndsWhenItsAnswerIsLostOrCutShort) {
    constexpr int kIndex = 12;
    struct Case {
        const char* label;
        std::function<void(FakeKernel&, uint32_t seq)> answer;
        Win32Error expected;
        std::chrono::milliseconds answerTimeout = 30s;
    };
    const uint32_t port = FakeKernel::kPort;
    const Case cases[] = {
        {"the answer and the acknowledgement",
         [port](FakeKernel& kernel, uint32_t seq) {
             kernel.Send(Join({Link(RTM_NEWLINK, kIndex, seq, port), Error(0, seq, port)}));
         },
         ERROR_SUCCESS},
        {"the acknowledgement alone",
         [port](FakeKernel& kernel, uint32_t seq) { kernel.Send(Error(0, seq, port)); },
         ERROR_GEN_FAILURE},
        {"no such link",
         [port](FakeKernel& kernel, uint32_t seq) { kernel.Send(Error(-ENODEV, seq, port)); },
         ERROR_NOT_FOUND},
        {"an answer from another socket is not taken",
         [port](FakeKernel& kernel, uint32_t seq) {
             // Sequence number and port both match, so the sender is the one thing that gives it
             // away. Taking it would turn the expected ERROR_NOT_FOUND into a success.
             kernel.Send(Link(RTM_NEWLINK, kIndex, seq, port), 999);
             kernel.Send(Error(-ENODEV, seq, port));
         },
         ERROR_NOT_FOUND},
        {"answers to other requests are not taken",
         [port](FakeKernel& kernel, uint32_t seq) {
             // The first message is wrong by one in the sequence number and the second by one in
             // the port, so each of the two checks is tested separately.
             kernel.Send(Join({Link(RTM_NEWLINK, kIndex, seq + 1, port),
                               Link(RTM_NEWLINK, kIndex, seq, port + 1)}));
             kernel.Send(Error(-ENODEV, seq, port));
         },
         ERROR_NOT_FOUND},
        {"an answer cut short",
         [port](FakeKernel& kernel, uint32_t seq) {
             // The link itself lies at the front of the datagram and could be read, yet a
             // truncated answer must fail the look-up instead of giving a row.
             kernel.Send(Link(RTM_NEWLINK, kIndex, seq, port, 40000));
         },
         ERROR_GEN_FAILURE},
        {"a failing socket", [](FakeKernel& kernel, uint32_t) { kernel.Fail(EIO); },
         ERROR_GEN_FAILURE},
        {"no answer in time", [](FakeKernel&, uint32_t) {}, ERROR_GEN_FAILURE, 100ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        FakeKernel kernel(c.answerTimeout);
        // The look-up blocks until it is answered, so it runs on its own thread while this one
        // plays the kernel.
        auto lookUp = std::async(std::launch::async, [&kernel] {
            MibIpInterfaceRow row;
            row.family = AF_UNSPEC;
            row.interfaceIndex = kIndex;
            const Win32Error result = GetIpInterfaceEntryOn(kernel.Calls(), row);
            return std::make_pair(result, row.interfaceLuid);
        });
        ifinfomsg asked{};
        const nlmsghdr request = kernel.Request(&asked);
        EXPECT_EQ(request.nlmsg_type, RTM_GETLINK);
        // The flags must match exactly: a dump flag would ask for all links, and without NLM_F_ACK
        // the kernel would not send the acknowledgement that the cases play.
        EXPECT_EQ(request.nlmsg_flags, NLM_F_REQUEST | NLM_F_ACK);
        EXPECT_EQ(asked.ifi_index, kIndex);
        c.answer(kernel, request.nlmsg_seq);
        if (lookUp.wait_for(10s) != std::future_status::ready) {
            ADD_FAILURE() << "the look-up is still waiting 10 s after the kernel's last word";
            kernel.Send(Link(RTM_NEWLINK, kIndex, request.nlmsg_seq, port));  // lets it end
        }
        const auto [result, luid] = lookUp.get();
        EXPECT_EQ(result, c.expected);
        // A failed look-up must leave the LUID at 0, so a caller cannot mistake a rejected answer
        // for a result.
        EXPECT_EQ(luid, c.expected == ERROR_SUCCESS ? MakeNetLuid(6, kIndex) : 0);
    }
}

TEST(IpInterfaceNotifyTest, AMessageFromAnotherRealSocketIsNotTakenForALinkChange) {
    // Skipping inside the body would return from the body alone, so the reason is carried out and
    // the skip is made after the private network has ended.
    std::string skipped;
    const bool ran = InPrivateNetwork([&] {
        RouteSocketCalls calls = KernelRouteSocket();
        std::atomic<uint32_t> subscriber{0};
        // The capture copies the real open before the assignment replaces it, so the wrapper does
        // not call itself. It passes the call through and notes the port, which the forged message
        // needs as its address.
        calls.open = [open = calls.open, &subscriber](uint32_t groups, uint32_t& port) {
            UniqueFd fd = open(groups, port);
            subscriber = port;
            return fd;
        };
        Recorder recorder;
        IpInterfaceNotification* handle = nullptr;
        ASSERT_EQ(NotifyIpInterfaceChangeOn(calls, AF_UNSPEC, &Recorder::Callback, &recorder, false,
                                            &handle),
                  ERROR_SUCCESS);
        uint32_t forgerPort = 0;
        // The second socket joins no multicast groups; it serves to send from a port that is not
        // the kernel's.
        const UniqueFd forger = KernelRouteSocket().open(0, forgerPort);
        ASSERT_TRUE(forger.Valid()) << std::strerror(errno);
        sockaddr_nl to{};
        to.nl_family = AF_NETLINK;
        to.nl_pid = subscriber;
        // Sequence number and port stay 0, as in a notification from the kernel, so the contents
        // alone do not betray the forgery.
        const Bytes forged = Link(RTM_NEWLINK, 77);
        if (sendto(forger.Get(), forged.data(), forged.size(), 0,
                   reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) {
            skipped =
                std::string("cannot send to another netlink socket here: ") + std::strerror(errno);
        } else {
            // The kernel's own notification comes after the forged message.
            EXPECT_EQ(std::system("ip link set lo up"), 0);
            // Link 1 serves as a marker: once it is reported, the earlier forged message has been
            // read too, so the absence of link 77 below is not a matter of timing.
            EXPECT_TRUE(recorder.WaitForLink(1)) << "the loopback's change did not come";
        }
        ASSERT_EQ(CancelMibChangeNotify2(handle), ERROR_SUCCESS);
        for (const std::string& event : recorder.Events()) {
            EXPECT_EQ(event.find(" 77"), std::string::npos) << event;
        }
    });
    if (!ran) {
        GTEST_SKIP() << "cannot make a private network namespace here (unshare(CLONE_NEWNET) "
                        "needs CAP_SYS_ADMIN)";
    }
    if (!skipped.empty()) {
        GTEST_SKIP() << skipped;
    }
}

}  // namespace
}  // namespace vyr::platform

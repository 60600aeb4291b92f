/*
 * Drives TcpResolver with literal addresses, a local name and a name that cannot resolve, and
 * judges each run by the handler's arguments, the thread it ran on and the lines logged. The
 * fixture's Resolve turns the handler call into a stored result, which a test then reads with Get.
 * SplitHostPort is tested on its own and also undoes the resolver's output in the literal cases.
 */
#include "transport/tcp-resolver.h"

#include <gtest/gtest.h>

#include <thread>

#include "transport/socket-test-support.h"

namespace vyr {
namespace {

using testing::Eventually;
using testing::LogLines;

struct Resolved {
    std::error_code error;
    std::vector<std::string> texts;
    // Taken inside the handler, so a test can tell completion on the calling thread from
    // completion on another one.
    std::thread::id thread;
};

class TcpResolverTest : public testing::ServiceFixture {
protected:
    std::shared_ptr<Eventually<Resolved>> Resolve(std::shared_ptr<TcpResolver> resolver) {
        // Shared with the handler, which may run after this function has returned.
        auto result = std::make_shared<Eventually<Resolved>>();
        resolver->Resolve(
            ResolveHandler([result](std::error_code error, std::vector<std::string> texts) {
                result->Set({error, std::move(texts), std::this_thread::get_id()});
            }));
        return result;
    }
};

TEST_F(TcpResolverTest, LiteralAddressesCompleteAtOnceAsGiven) {
    struct Case {
        std::string host;
        std::uint16_t port;
        const char* family;
        std::string text;
    };
    for (const Case& c :
         {Case{"127.0.0.1", 33034, "IPv4", "127.0.0.1:33034"}, Case{"::1", 443, "IPv6", "::1:443"},
          Case{"fe80::1%12", 80, "IPv6", "fe80::1%12:80"}}) {
        testing::ClearLog();
        auto result = Resolve(std::make_shared<TcpResolver>(*service, c.host, c.port));
        // Asked before Get, so a completion that comes later fails here.
        ASSERT_TRUE(result->Ready()) << c.host << " completed inside the call";
        const Resolved got = result->Get(c.host.c_str());
        EXPECT_FALSE(got.error);
        EXPECT_EQ(got.thread, std::this_thread::get_id());
        EXPECT_EQ(got.texts, std::vector<std::string>{c.text});
        EXPECT_EQ(LogLines(kLogInfo, "[TcpResolver::Resolve] " + c.text + " looks like an " +
                                         c.family + " address")
                      .size(),
                  1u);
        // Splitting must give back the inputs even without brackets: "::1:443" parts at its last
        // colon into "::1" and "443".
        const auto [host, port] = SplitHostPort(got.texts[0]);
        EXPECT_EQ(host, c.host);
        EXPECT_EQ(port, std::to_string(c.port));
    }
}

TEST_F(TcpResolverTest, HostNamesAreLookedUpOffTheCallersThread) {
    auto result = Resolve(std::make_shared<TcpResolver>(*service, "localhost:8080"));
    const Resolved got = result->Get("localhost");
    EXPECT_FALSE(got.error) << got.error.message();
    EXPECT_NE(got.thread, std::this_thread::get_id());
    ASSERT_FALSE(got.texts.empty());
    // Searches the list because localhost may also resolve to an IPv6 address, in an order that
    // depends on the machine.
    EXPECT_NE(std::find(got.texts.begin(), got.texts.end(), "127.0.0.1:8080"), got.texts.end());
    EXPECT_EQ(LogLines(kLogInfo, "[TcpResolver::Resolve] localhost:8080 has ").size() >= 1u, true);
    EXPECT_EQ(LogLines(kLogInfo, "IPv4 address(es): { 127.0.0.1").size(), 1u);
}

TEST_F(TcpResolverTest, AnUnknownNameFailsWithAnEmptyList) {
    // The .invalid domain is reserved, so no real host should answer to this name.
    auto result = Resolve(std::make_shared<TcpResolver>(*service, "no-such-host.invalid", 80));
    const Resolved got = result->Get("unknown host");
    EXPECT_TRUE(got.error);
    EXPECT_TRUE(got.texts.empty());
    // The pattern stops at "0x", which leaves the platform's error number open.
    EXPECT_EQ(LogLines(kLogError, "[TcpResolver::Resolve] no-such-host.invalid:80: 0x").size(), 1u);
}

TEST_F(TcpResolverTest, ANameNeedsSharedOwnership) {
    // A stack object has no shared_ptr owner, so asking for shared ownership of it throws
    // std::bad_weak_ptr.
    TcpResolver resolver(*service, "localhost", 80);
    bool called = false;
    EXPECT_THROW(resolver.Resolve(ResolveHandler(
                     [&](std::error_code, std::vector<std::string>) { called = true; })),
                 std::bad_weak_ptr);
    EXPECT_FALSE(called);
}

TEST(SplitHostPortTest, SplitsAtTheLastColon) {
    struct Case {
        std::string text;
        std::string host;
        std::string port;
    };
    // Brackets are dropped from the host, and either side of the colon may be empty.
    for (const Case& c : {Case{"fe80::1:443", "fe80::1", "443"}, Case{"host:", "host", ""},
                          Case{":80", "", "80"}, Case{"fe80::1%12:80", "fe80::1%12", "80"},
                          Case{"[fe80::1]:443", "fe80::1", "443"}, Case{"[::1]:0", "::1", "0"}}) {
        const auto [host, port] = SplitHostPort(c.text);
        EXPECT_EQ(host, c.host) << c.text;
        EXPECT_EQ(port, c.port) << c.text;
    }
    try {
        // A try block is used because the exception's text is checked as well as its type.
        SplitHostPort("no-colon");
        ADD_FAILURE() << "no exception";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "invalid string position");
    }
}

}  // namespace
}  // namespace vyr

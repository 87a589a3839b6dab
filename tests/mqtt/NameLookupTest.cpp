// A broker's name looked up without blocking: numeric addresses at once, names through the
// resolver with a descriptor to wait on, and a lookup given up at any time.
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>

#include "mqtt/NameLookup.h"

namespace {

// Waits, with a deadline, until the lookup under way has ended.
bool WaitDone(NameLookup& lookup) {
    for (int i = 0; i < 100 && !lookup.Done(); ++i) {
        pollfd p{lookup.Fd(), POLLIN, 0};
        if (p.fd < 0) return lookup.Done();
        ::poll(&p, 1, 100);
    }
    return lookup.Done();
}

TEST(NameLookup, NumericAddressesAreDoneAtOnce) {
    for (const char* address : {"127.0.0.1", "::1", "192.0.2.7"}) {
        SCOPED_TRACE(address);
        NameLookup lookup;
        lookup.Start(address);
        EXPECT_TRUE(lookup.Done());
        EXPECT_EQ(lookup.Fd(), -1);
        EXPECT_EQ(lookup.Addresses(), std::vector<std::string>{address});
        EXPECT_EQ(lookup.Error(), "");
    }
}

TEST(NameLookup, ANameEndsOnItsDescriptorWithEachAddressOnce) {
    NameLookup lookup;
    lookup.Start("localhost");
    ASSERT_TRUE(WaitDone(lookup));
    EXPECT_EQ(lookup.Error(), "");
    const auto& addresses = lookup.Addresses();
    EXPECT_NE(std::find(addresses.begin(), addresses.end(), "127.0.0.1"), addresses.end());
    // Stream sockets only: no address twice for the socket types.
    std::vector<std::string> sorted = addresses;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
}

TEST(NameLookup, ALookupCanBeGivenUpOrStartedAgainAtAnyTime) {
    {
        NameLookup lookup;
        lookup.Start("localhost");
        lookup.Cancel();  // given up at once
        EXPECT_EQ(lookup.Fd(), -1);
        lookup.Start("localhost");  // and started again
        ASSERT_TRUE(WaitDone(lookup));
        EXPECT_FALSE(lookup.Addresses().empty());
    }
    // Ended by its owner's end while under way.
    for (int i = 0; i < 20; ++i) {
        NameLookup lookup;
        lookup.Start("localhost");
    }
    NameLookup last;
    last.Start("localhost");
    EXPECT_TRUE(WaitDone(last));
}

}  // namespace

#include "zorvel_sdk/channel.hpp"

#include <gtest/gtest.h>
#include <thread>

using zorvel_sdk::Channel;

TEST(Channel, DeliversInOrderThenReportsTheCloseOnceDrained) {
    auto [tx, rx] = Channel<int>::make();
    {
        auto tx2 = tx; // a second sender keeps the channel open
        EXPECT_TRUE(tx.send(1));
        EXPECT_TRUE(tx2.send(2));
    }
    EXPECT_TRUE(tx.send(3));
    tx.reset();
    std::vector<int> got;
    EXPECT_EQ(rx.recv_batch(got, 2), 2u);
    EXPECT_EQ(rx.recv(), std::optional<int>(3));
    EXPECT_EQ(rx.recv(), std::nullopt); // every sender gone, nothing left
    EXPECT_EQ(rx.recv_batch(got, 8), 0u);
    EXPECT_EQ(got, (std::vector<int>{1, 2}));
}

TEST(Channel, SendingFailsOnceTheReceiverIsGoneAndQueuedItemsAreDropped) {
    auto [tx, rx] = Channel<std::shared_ptr<int>>::make();
    auto item = std::make_shared<int>(7);
    EXPECT_TRUE(tx.send(item));
    auto weak = rx.weak_sender();
    EXPECT_TRUE(weak.send(item));
    EXPECT_EQ(item.use_count(), 3);
    rx.close();
    EXPECT_EQ(item.use_count(), 1);
    EXPECT_FALSE(tx.send(item));
    EXPECT_FALSE(weak.send(item));
}

TEST(Channel, AWeakSenderDoesNotKeepTheChannelOpen) {
    auto [tx, rx] = Channel<int>::make();
    auto weak = rx.weak_sender();
    std::thread t([tx = std::move(tx)]() mutable {
        for (int i = 0; i < 1000; ++i)
            tx.send(i);
    });
    int n = 0;
    while (auto v = rx.recv()) {
        EXPECT_EQ(*v, n);
        ++n;
    }
    t.join();
    EXPECT_EQ(n, 1000);
    EXPECT_TRUE(weak.send(5)); // still accepted while the receiver lives
}

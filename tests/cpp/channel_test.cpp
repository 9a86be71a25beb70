#include "zorvel_ws/channel.hpp"

#include <gtest/gtest.h>
#include <thread>

using zorvel_ws::Channel;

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

// The receiver takes everything queued at once and hands it out in order, in
// batches of any size; closing drops what it took but has not handed out.
TEST(Channel, BatchesKeepTheOrderAcrossRefillsAndCloseDropsTheRest) {
    auto [tx, rx] = Channel<std::shared_ptr<int>>::make();
    auto item = std::make_shared<int>(0);
    std::vector<std::shared_ptr<int>> got;
    for (int i = 0; i < 5; ++i)
        tx.send(std::make_shared<int>(i));
    EXPECT_EQ(rx.recv_batch(got, 2), 2u);
    tx.send(std::make_shared<int>(5)); // queued behind the three already taken
    EXPECT_EQ(rx.recv_batch(got, 10), 3u);
    EXPECT_EQ(rx.recv_batch(got, 10), 1u);
    std::vector<int> values;
    for (const auto& p : got)
        values.push_back(*p);
    EXPECT_EQ(values, (std::vector<int>{0, 1, 2, 3, 4, 5}));

    for (int i = 0; i < 3; ++i)
        tx.send(item);
    EXPECT_TRUE(rx.recv()); // takes all three, hands out one
    EXPECT_EQ(item.use_count(), 3);
    rx.close();
    EXPECT_EQ(item.use_count(), 1);
}

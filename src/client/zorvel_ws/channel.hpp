#pragma once
// Multi-producer, single-consumer channels between the worker threads. Sending
// never blocks; it fails only once the receiver is gone. The receiver sees the
// channel closed when every sender is gone and the queue is drained.
//
// Senders append to one vector; the receiver takes all of it at once by
// swapping in its own emptied one, so in a steady stream neither side allocates
// per item, and memory made on one thread is not freed item by item on the other.
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace zorvel_ws {

template <class T> class Channel {
    struct State {
        std::mutex mutex;
        std::condition_variable ready;
        std::vector<T> queue;
        std::size_t senders = 0;
        bool receiver = true;

        bool push(T&& item, bool wake = true) {
            {
                std::lock_guard lock(mutex);
                if (!receiver)
                    return false;
                queue.push_back(std::move(item));
            }
            if (wake)
                ready.notify_one();
            return true;
        }
    };

  public:
    class Sender {
      public:
        explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) { attach(); }
        Sender(const Sender& o) : s_(o.s_) { attach(); }
        Sender(Sender&& o) noexcept : s_(std::move(o.s_)), deferred_(std::exchange(o.deferred_, 0)) {}
        Sender& operator=(const Sender&) = delete;
        Sender& operator=(Sender&&) = delete;
        ~Sender() {
            wake();
            detach();
        }

        // False when the receiver is gone; the item is dropped then.
        bool send(T item) {
            deferred_ = 0; // the receiver wakes to everything queued
            return s_ && s_->push(std::move(item));
        }
        // Queues without waking the receiver, for a sender that has more items
        // at hand: it must call wake() before it waits for anything, and does
        // so at the latest every `most` deferred items.
        bool send_deferred(T item, std::size_t most) {
            if (!s_ || !s_->push(std::move(item), false))
                return false;
            if (++deferred_ >= most)
                wake();
            return true;
        }
        // Wakes the receiver to the items deferred so far.
        void wake() {
            if (deferred_ == 0 || !s_)
                return;
            deferred_ = 0;
            s_->ready.notify_one();
        }
        void reset() {
            wake();
            detach();
            s_.reset();
        }

      private:
        void attach() {
            if (!s_)
                return;
            std::lock_guard lock(s_->mutex);
            ++s_->senders;
        }
        void detach() {
            if (!s_)
                return;
            bool last;
            {
                std::lock_guard lock(s_->mutex);
                last = --s_->senders == 0;
            }
            if (last)
                s_->ready.notify_all();
        }
        std::shared_ptr<State> s_;
        std::size_t deferred_ = 0;
    };

    // Sends without keeping the channel open (used to stop a connection from outside).
    class WeakSender {
      public:
        WeakSender() = default;
        explicit WeakSender(const std::shared_ptr<State>& s) : s_(s) {}
        bool send(T item) {
            auto s = s_.lock();
            return s && s->push(std::move(item));
        }

      private:
        std::weak_ptr<State> s_;
    };

    class Receiver {
      public:
        explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {}
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&&) = delete;
        Receiver(const Receiver&) = delete;
        ~Receiver() { close(); }

        // Blocks for the next item; nullopt once the channel is closed and drained.
        std::optional<T> recv() {
            if (!refill(true))
                return std::nullopt;
            return std::move(taken_[next_++]);
        }

        // Blocks until items are there, then moves up to `max` of them into
        // `out` in order; 0 once the channel is closed and drained.
        std::size_t recv_batch(std::vector<T>& out, std::size_t max) { return refill(true) ? hand_out(out, max) : 0; }

        // As recv_batch, but never waits: 0 when nothing is queued.
        std::size_t try_recv_batch(std::vector<T>& out, std::size_t max) {
            return refill(false) ? hand_out(out, max) : 0;
        }

        WeakSender weak_sender() const { return WeakSender(s_); }

        // Refuses further items and drops the queued ones.
        void close() {
            if (!s_)
                return;
            std::vector<T> dropped;
            {
                std::lock_guard lock(s_->mutex);
                s_->receiver = false;
                dropped.swap(s_->queue);
            }
            taken_.clear();
            next_ = 0;
        }

      private:
        // Makes sure an item is at hand, waiting for one if `wait`: false when
        // there is none (with `wait`, once the channel is closed and drained).
        bool refill(bool wait) {
            if (next_ < taken_.size())
                return true;
            taken_.clear(); // what was taken is gone: the senders get the capacity back
            if (taken_.capacity() > KEEP_CAPACITY)
                taken_ = std::vector<T>(); // a burst's backlog is not kept for good
            next_ = 0;
            std::unique_lock lock(s_->mutex);
            if (wait)
                s_->ready.wait(lock, [&] { return !s_->queue.empty() || s_->senders == 0; });
            taken_.swap(s_->queue);
            return !taken_.empty();
        }
        std::size_t hand_out(std::vector<T>& out, std::size_t max) {
            std::size_t n = 0;
            for (; n < max && next_ < taken_.size(); ++n)
                out.push_back(std::move(taken_[next_++]));
            return n;
        }

        static constexpr std::size_t KEEP_CAPACITY = 4096;
        std::shared_ptr<State> s_;
        std::vector<T> taken_; // taken from the senders, handed out from next_ on
        std::size_t next_ = 0;
    };

    static std::pair<Sender, Receiver> make() {
        auto s = std::make_shared<State>();
        return {Sender(s), Receiver(s)};
    }
};

} // namespace zorvel_ws

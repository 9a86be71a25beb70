#pragma once
// What any thread may post to the running client; posts after it stopped are dropped.
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <mutex>
#include <utility>

namespace zorvel_ws {

class Mailbox {
  public:
    template <class F> void post(F&& f) {
        std::lock_guard lock(mutex_);
        if (ioc_)
            boost::asio::post(*ioc_, std::forward<F>(f));
    }
    void open(boost::asio::io_context& ioc) {
        std::lock_guard lock(mutex_);
        ioc_ = &ioc;
    }
    void close() {
        std::lock_guard lock(mutex_);
        ioc_ = nullptr;
    }

  private:
    std::mutex mutex_;
    boost::asio::io_context* ioc_ = nullptr;
};

} // namespace zorvel_ws

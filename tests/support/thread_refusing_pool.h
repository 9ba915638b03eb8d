// A work pool on a system out of threads: the first `allowed` threads start, every later one
// fails as std::thread does when the system refuses it.
#pragma once

#include <functional>
#include <system_error>
#include <thread>

#include "workpool/work_pool.h"

class ThreadRefusingPool : public WorkPool {
  public:
    explicit ThreadRefusingPool(unsigned allowed) : allowed_(allowed) {}
    unsigned refused() const { return refused_; }

  protected:
    std::thread startThread(std::function<void()> body) override {
        if (allowed_ == 0) {
            refused_++;
            throw std::system_error(
                std::make_error_code(std::errc::resource_unavailable_try_again));
        }
        allowed_--;
        return WorkPool::startThread(std::move(body));
    }

  private:
    unsigned allowed_;
    unsigned refused_ = 0;
};

/*
 * Turns SIGINT, SIGTERM and SIGHUP into calls on a listener thread. block masks them in the
 * caller, so threads started afterwards inherit the mask, and start then receives them through a
 * signalfd. Each signal runs the function given to arm; until arm is called, the signal restores
 * the terminal and ends the process by its default action. The destructor wakes the thread through
 * an eventfd, joins it, and then closes both descriptors.
 */
#include "korvel_gtk/signals.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>

#include "korvel_core/log.hpp"
#include "korvel_gtk/terminal.hpp"

namespace korvel_gtk::signals {
namespace {

constexpr std::string_view log_target = "korvel_gtk";

// The default action of `sig` for the whole process, after the terminal has
// been put back: the process ends as if the signal had never been blocked.
[[noreturn]] void die_of(int sig) {
  // The default action ends the process without running destructors, so an EchoOff still in scope
  // would otherwise leave echo off.
  terminal::restore();
  ::signal(sig, SIG_DFL);
  // The signal is blocked everywhere for the signalfd, so raise would only leave it pending until
  // this one signal is unblocked.
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(sig);
  // Only a signal whose default is to be ignored gets here; none of ours.
  ::_exit(128 + sig);
}

}  // namespace

sigset_t ending() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

void block() {
  const sigset_t set = ending();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

struct Listener::Impl {
  int signals = -1;
  int stop = -1;
  std::mutex mutex;
  std::function<void()> interrupt;
  std::thread thread;

  void run() {
    // Slot 1 is the eventfd that the destructor writes to.
    pollfd fds[2] = {{signals, POLLIN, 0}, {stop, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // A stop is checked before any read, so a pending signal cannot delay shutdown.
      if (fds[1].revents) return;
      signalfd_siginfo info{};
      const ssize_t n = ::read(signals, &info, sizeof info);
      // A short or failed read yields no complete siginfo, so it is skipped and the poll waits
      // again.
      if (n != static_cast<ssize_t>(sizeof info)) continue;
      const int sig = static_cast<int>(info.ssi_signo);
      std::function<void()> call;
      {
        // The callback is copied under the lock and then called outside it, so arm can replace it
        // while a call is running.
        std::lock_guard g(mutex);
        call = interrupt;
      }
      if (!call) die_of(sig);
      KLOG_DEBUG("signal {}", ::sigabbrev_np(sig) ? ::sigabbrev_np(sig) : "?");
      call();
    }
  }
};

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

korvel_core::Expected<std::unique_ptr<Listener>, korvel_core::IoError> Listener::start() {
  auto impl = std::make_unique<Impl>();
  const sigset_t set = ending();
  impl->signals = ::signalfd(-1, &set, SFD_CLOEXEC);
  if (impl->signals < 0) return korvel_core::unexpected(korvel_core::IoError::os(errno));
  impl->stop = ::eventfd(0, EFD_CLOEXEC);
  if (impl->stop < 0) {
    const int e = errno;
    ::close(impl->signals);
    return korvel_core::unexpected(korvel_core::IoError::os(e));
  }
  try {
    // The raw pointer stays valid because the destructor joins the thread before Impl is freed.
    impl->thread = std::thread([p = impl.get()] { p->run(); });
  } catch (const std::system_error& e) {
    ::close(impl->signals);
    ::close(impl->stop);
    return korvel_core::unexpected(korvel_core::IoError::os(e.code().value()));
  }
  return std::unique_ptr<Listener>(new Listener(std::move(impl)));
}

Listener::~Listener() {
  const std::uint64_t one = 1;
  (void)!::write(impl_->stop, &one, sizeof one);
  impl_->thread.join();
  ::close(impl_->signals);
  ::close(impl_->stop);
}

void Listener::arm(std::function<void()> interrupt) {
  std::lock_guard g(impl_->mutex);
  impl_->interrupt = std::move(interrupt);
}

}  // namespace korvel_gtk::signals

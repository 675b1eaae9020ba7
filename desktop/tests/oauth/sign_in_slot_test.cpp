#include "velmora/desktop/oauth/sign_in_slot.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "velmora/runtime/runtime.hpp"

namespace velmora::desktop {
namespace {

using namespace std::chrono_literals;

constexpr auto generous_limit = 10s;

TEST(SignInSlot, a_second_sign_in_is_refused_while_the_first_runs_and_admitted_after_it) {
  SignInSlot slot;
  std::optional<SignInGuard> first(begin_browser_sign_in(slot).value());
  EXPECT_EQ(begin_browser_sign_in(slot).error(), "A browser sign-in is already in progress.");
  EXPECT_FALSE(first->cancel_requested()) << "the refused attempt leaves the first alone";

  first.reset();
  EXPECT_TRUE(begin_browser_sign_in(slot));
}

TEST(SignInSlot, a_cancel_reaches_only_the_sign_in_that_runs) {
  SignInSlot slot;
  cancel_browser_sign_in(slot);  // nothing runs: nothing happens
  std::optional<SignInGuard> first(begin_browser_sign_in(slot).value());
  EXPECT_FALSE(first->cancel_requested());

  cancel_browser_sign_in(slot);
  cancel_browser_sign_in(slot);
  EXPECT_TRUE(first->cancel_requested());
  first.reset();

  auto second = begin_browser_sign_in(slot);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->cancel_requested()) << "a new sign-in starts with a fresh cancel value";
}

TEST(SignInSlot, a_waiting_sign_in_is_woken_by_a_cancel) {
  runtime::Runtime runtime;
  SignInSlot slot;
  auto guard = begin_browser_sign_in(slot).value();
  auto change = runtime.block_on([](SignInGuard& sign_in, SignInSlot& shared) -> runtime::Task<runtime::WatchChange> {
    auto executor = co_await runtime::current_executor();
    runtime::spawn(executor, [](SignInSlot& cancelled) -> runtime::Task<void> {
      cancel_browser_sign_in(cancelled);
      co_return;
    }(shared));
    co_return co_await sign_in.cancel_receiver().wait_for_change();
  }(guard, slot));
  EXPECT_EQ(change, runtime::WatchChange::changed);
}

TEST(SignInSlot, the_clean_up_wait_succeeds_at_once_when_no_sign_in_runs) {
  runtime::Runtime runtime;
  SignInSlot slot;
  EXPECT_TRUE(runtime.block_on(wait_for_sign_in_cleanup(slot, 1ms)));
}

// The sign-in notices the cancel that the clean-up wait sends, and ends.
runtime::Task<void> end_when_cancelled(std::optional<SignInGuard>& sign_in) {
  co_await sign_in->cancel_receiver().wait_for_change();
  sign_in.reset();
}

TEST(SignInSlot, the_clean_up_wait_cancels_the_sign_in_and_ends_when_it_has_ended) {
  runtime::Runtime runtime;
  SignInSlot slot;
  std::optional<SignInGuard> sign_in(begin_browser_sign_in(slot).value());
  auto waited = runtime.block_on(
      [](SignInSlot& shared, std::optional<SignInGuard>& running) -> runtime::Task<std::expected<void, std::string>> {
        runtime::spawn(co_await runtime::current_executor(), end_when_cancelled(running));
        co_return co_await wait_for_sign_in_cleanup(shared, generous_limit);
      }(slot, sign_in));
  EXPECT_TRUE(waited);
}

TEST(SignInSlot, the_clean_up_wait_gives_up_at_its_limit_and_the_sign_in_goes_on) {
  runtime::Runtime runtime;
  SignInSlot slot;
  auto sign_in = begin_browser_sign_in(slot).value();
  auto waited = runtime.block_on(wait_for_sign_in_cleanup(slot, 50ms));
  EXPECT_EQ(waited.error(), "Still finishing browser sign-in cleanup. Please try again shortly.");
  EXPECT_TRUE(sign_in.cancel_requested());
}

}  // namespace
}  // namespace velmora::desktop

/*
 * Exercises the queue that decides which key may run next, with plain integers as the clock so
 * that no test sleeps. A key is scheduled with a deadline, handed out by take_ready() once that is
 * due, and counts as running until finish(). Nothing is handed out before open().
 */
#include "platform/kube/runtime/work_queue.hpp"

#include <string>

#include <gtest/gtest.h>

using platform::kube::runtime::WorkQueue;
using Queue = WorkQueue<std::string, int>;  // time is a plain number here: a fake clock

TEST(WorkQueue, hands_out_nothing_before_it_is_opened) {
    Queue q(4);
    q.schedule("a", 0);
    EXPECT_EQ(q.take_ready(10), std::nullopt);
    EXPECT_EQ(q.next_deadline(), std::nullopt);
    q.open();
    EXPECT_EQ(q.take_ready(10), "a");
}

TEST(WorkQueue, keeps_one_entry_per_key_and_the_earliest_deadline_wins) {
    Queue q(4);
    q.open();
    q.schedule("a", 300);
    q.schedule("a", 5);
    q.schedule("a", 100);
    // The earliest of 300, 5 and 100 is kept, and a deadline is due at its exact time: nothing at
    // 4, "a" at 5.
    EXPECT_EQ(q.next_deadline(), 5);
    EXPECT_EQ(q.take_ready(4), std::nullopt);
    EXPECT_EQ(q.take_ready(5), "a");
    EXPECT_EQ(q.take_ready(1000), std::nullopt) << "one entry: the later schedules merged into it";
}

TEST(WorkQueue, hands_out_due_keys_in_deadline_order) {
    Queue q(4);
    q.open();
    q.schedule("late", 30);
    q.schedule("early", 10);
    q.schedule("middle", 20);
    EXPECT_EQ(q.take_ready(100), "early");
    EXPECT_EQ(q.take_ready(100), "middle");
    EXPECT_EQ(q.take_ready(100), "late");
}

TEST(WorkQueue, never_runs_one_key_twice_at_once) {
    Queue q(4);
    q.open();
    q.schedule("a", 0);
    ASSERT_EQ(q.take_ready(0), "a");
    q.schedule("a", 1);  // a change arrives while the pass runs
    q.schedule("a", 7);
    // Both new deadlines have passed at 10, but "a" is still running, so they are held back and
    // merged to 1.
    EXPECT_EQ(q.take_ready(10), std::nullopt);
    EXPECT_TRUE(q.is_scheduled("a"));
    q.finish("a");
    EXPECT_EQ(q.next_deadline(), 1) << "the held-back schedule becomes due, earliest first";
    EXPECT_EQ(q.take_ready(10), "a");
}

TEST(WorkQueue, caps_the_number_of_concurrent_passes) {
    Queue q(2);
    q.open();
    for (const char* k : {"a", "b", "c"}) q.schedule(k, 0);
    EXPECT_EQ(q.take_ready(0), "a");
    EXPECT_EQ(q.take_ready(0), "b");
    EXPECT_EQ(q.take_ready(0), std::nullopt);
    EXPECT_EQ(q.next_deadline(), std::nullopt) << "nothing could start while at the cap";
    // Finishing any key frees a slot, and "c", due since 0, takes it.
    q.finish("a");
    EXPECT_EQ(q.take_ready(0), "c");
}

TEST(WorkQueue, forgets_a_key_whose_object_is_gone) {
    Queue q(2);
    q.open();
    q.schedule("a", 0);
    q.schedule("b", 0);
    q.forget("a");
    EXPECT_EQ(q.take_ready(0), "b");
    // The cap of 2 leaves a slot free after "b", so the empty answer means that "a" is really
    // gone.
    EXPECT_EQ(q.take_ready(0), std::nullopt);
}

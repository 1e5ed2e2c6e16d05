/*
 * Tests the shared status hub: bounded per-subscriber event queues, unsubscribing and closing, the
 * JSON event builders, chat and image record parsing with strict member types, and the blocking
 * Channel with stop tokens. SharedStatus fans each broadcast out to every subscribed queue, and a
 * full queue keeps what it already holds.
 */
#include "core/status.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace quorlane::core {
namespace {

TEST(StatusTest, SlowSubscriberKeepsFirst32AndOthersGetAll) {
  SharedStatus status;
  auto slow = status.Subscribe();
  auto fast = status.Subscribe();
  std::vector<std::string> fast_got;
  for (int i = 0; i < 40; ++i) {
    status.BroadcastEvent("e" + std::to_string(i));
    // Draining fast after every broadcast keeps it below capacity, so it receives all 40 events.
    fast_got.push_back(*fast->TryReceive());
  }
  EXPECT_EQ(fast_got.front(), "e0");
  EXPECT_EQ(fast_got.back(), "e39");
  // slow is never read, so it fills at 32 and later events are dropped rather than pushing old
  // ones out, leaving e0 first.
  EXPECT_EQ(slow->Size(), 32u);
  EXPECT_EQ(*slow->TryReceive(), "e0");
}

TEST(StatusTest, UnsubscribeClosesEvenWhenNotSubscribed) {
  SharedStatus status;
  auto a = status.Subscribe();
  auto b = status.Subscribe();
  auto stranger = std::make_shared<EventQueue>(kEventQueueSize);
  // A queue that was never subscribed is still closed, and the subscriber list is left as it was.
  status.Unsubscribe(stranger);
  EXPECT_TRUE(stranger->Closed());
  EXPECT_EQ(status.EventSubscribers.size(), 2u);
  status.Unsubscribe(a);
  EXPECT_TRUE(a->Closed());
  ASSERT_EQ(status.EventSubscribers.size(), 1u);
  EXPECT_EQ(status.EventSubscribers[0], b);
  // A reader blocked on a closed queue wakes up with nothing.
  EXPECT_FALSE(a->Receive().has_value());
}

TEST(StatusTest, EventTextsAreValidJson) {
  EXPECT_EQ(PhaseStartingEvent(), R"({"type":"phase","phase":"starting"})");
  EXPECT_EQ(PhaseLiveEvent("ab12cd34"), R"({"type":"phase","phase":"live","sessionId":"ab12cd34"})");
  const std::string error = ErrorEvent("bad \"quote\" <x>\n");
  auto parsed = ParseJson(error);
  ASSERT_TRUE(parsed) << error;
  // Parsing the text back shows quotes, angle brackets and line feeds are escaped correctly.
  EXPECT_EQ((*parsed)["message"], "bad \"quote\" <x>\n");
  EXPECT_EQ(PaneAddedEvent("pane2", "Pane 2"),
            R"({"type":"pane_added","paneId":"pane2","name":"Pane 2"})");
}

TEST(StatusTest, ChatMessageOmitsEmptyMembers) {
  ChatMsg m;
  m.Type = "viewers";
  m.Count = 3;
  // Members left empty are omitted, so only type and count appear.
  EXPECT_EQ(DumpJson(m.ToJson()), R"({"type":"viewers","count":3})");
  auto back = ChatMsg::FromJson(Json::parse(R"({"type":"chat","username":"u","text":"hi","timestamp":5})"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Username, "u");
  EXPECT_EQ(back->Timestamp, 5);
  // Input that is not an object yields no record.
  EXPECT_FALSE(ChatMsg::FromJson(Json::array()));
}

// A member of the wrong type fails the whole record instead of reading as a zero value; null
// and absent members are zero.
TEST(StatusTest, RecordsWithWronglyTypedMembersAreRejected) {
  // 4294967296 is 2^32, out of range for count, and must fail rather than wrap.
  const std::vector<std::pair<std::string, bool>> chats = {
      {R"({"type":"viewers","count":5,"text":null})", true},
      {R"({"type":"viewers","count":"5"})", false},
      {R"({"type":"viewers","count":5.5})", false},
      {R"({"type":"viewers","count":4294967296})", false},
      {R"({"type":1,"text":"hi"})", false},
      {R"({"type":"chat","timestamp":"1"})", false},
      {R"({"type":"chat","username":["u"]})", false},
  };
  for (const auto& [text, ok] : chats) {
    auto msg = ChatMsg::FromJson(Json::parse(text));
    EXPECT_EQ(bool(msg), ok) << text;
    // Only the first case is accepted; its null text reads as empty and its count as 5.
    if (ok) {
      EXPECT_EQ(msg->Count, 5);
    }
  }
  const std::vector<std::pair<std::string, bool>> images = {
      {R"({"imageId":"a","imageData":"d","caption":null,"timestamp":1})", true},
      {R"({"imageId":7,"imageData":"d"})", false},
      {R"({"imageId":"a","imageData":{"x":1}})", false},
      {R"({"imageId":"a","caption":false})", false},
      {R"({"imageId":"a","timestamp":"now"})", false},
  };
  for (const auto& [text, ok] : images) {
    EXPECT_EQ(bool(PendingImage::FromJson(Json::parse(text))), ok) << text;
  }
}

TEST(ChannelTest, SendWaitsForRoomAndStopsOnRequest) {
  Channel<int> ch(1);
  ASSERT_TRUE(ch.TrySend(1));
  EXPECT_FALSE(ch.TrySend(2));
  std::jthread reader([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ch.Receive();
  });
  EXPECT_TRUE(ch.Send(2));  // waits for the reader to make room
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop.request_stop();
  });
  // The channel is full again with 2, so Send blocks until the stopper requests stop about 50 ms
  // later, then reports failure.
  EXPECT_FALSE(ch.Send(3, stop.get_token()));
  // A stop request does not hide a queued item: Receive still returns 2.
  EXPECT_EQ(ch.Receive(stop.get_token()), 2);
  // Already stopped and empty: no wait, no item.
  EXPECT_FALSE(ch.Receive(stop.get_token()).has_value());
}

}  // namespace
}  // namespace quorlane::core

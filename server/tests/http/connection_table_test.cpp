// The listener's connection table: the bound per address, the order in which
// connections without a first request head are given up, and the signal
// that many connections have ended.
#include "http/connection_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "core/heap_release.h"

namespace quillmar::http::test {
namespace {

IpAddress ip(const char* text) { return *IpAddress::parse(text); }

class ConnectionTableTest : public ::testing::Test {
 protected:
  boost::asio::io_context io_;
  std::shared_ptr<ConnectionSlot> admit(ConnectionTable& table, const char* address) {
    return table.admit(ip(address), io_.get_executor());
  }
};

// Each address has its own count up to the bound, an IPv4-mapped IPv6
// address sharing its IPv4 address's; a connection that ends makes room
// for one more, and an address whose last connection ends leaves the table.
TEST_F(ConnectionTableTest, BoundPerAddress) {
  auto table = ConnectionTable::make(3);
  std::vector<std::shared_ptr<ConnectionSlot>> held;
  struct Step {
    const char* address;
    bool admitted;
  };
  const Step steps[] = {
      {"10.0.0.1", true},
      {"10.0.0.1", true},
      {"::ffff:10.0.0.1", true},
      {"10.0.0.1", false},
      {"::ffff:10.0.0.1", false},
      {"10.0.0.2", true},
      {"::1", true},
      {"::1", true},
      {"::1", true},
      {"::1", false},
      {"::ffff:10.0.0.2", true},
  };
  for (const auto& step : steps) {
    auto slot = admit(*table, step.address);
    EXPECT_EQ(slot != nullptr, step.admitted) << step.address << " after " << held.size();
    if (slot) held.push_back(std::move(slot));
  }
  EXPECT_EQ(table->connections_from(ip("10.0.0.1")), 3u);
  EXPECT_FALSE(table->has_room_for(ip("::ffff:10.0.0.1")));
  EXPECT_EQ(table->connections_from(ip("::ffff:10.0.0.2")), 2u);
  EXPECT_TRUE(table->has_room_for(ip("10.0.0.2")));
  EXPECT_EQ(table->addresses(), 3u);

  held.erase(held.begin());  // one of 10.0.0.1's
  EXPECT_EQ(table->connections_from(ip("10.0.0.1")), 2u);
  auto again = admit(*table, "::ffff:10.0.0.1");
  EXPECT_NE(again, nullptr);
  EXPECT_EQ(admit(*table, "10.0.0.1"), nullptr);

  again.reset();
  held.clear();
  EXPECT_EQ(table->addresses(), 0u);
  EXPECT_EQ(table->waiting(), 0u);
  EXPECT_NE(admit(*table, "10.0.0.1"), nullptr);
}

// Connections are given up oldest first, each once, skipping those that sent
// their head and those that ended; none is left to give up once all have.
TEST_F(ConnectionTableTest, OldestWaitingFirst) {
  auto table = ConnectionTable::make(100);
  std::vector<std::shared_ptr<ConnectionSlot>> slots;
  for (int i = 0; i < 6; ++i) slots.push_back(admit(*table, "127.0.0.1"));
  EXPECT_EQ(table->waiting(), 6u);
  slots[0]->head_arrived();
  slots[0]->head_arrived();  // a second time changes nothing
  slots[2].reset();          // ended
  slots[4]->head_arrived();
  EXPECT_EQ(table->waiting(), 3u);

  EXPECT_EQ(table->take_oldest_waiting(), slots[1]);
  slots[1]->head_arrived();  // taken already: nothing more to leave
  EXPECT_EQ(table->take_oldest_waiting(), slots[3]);
  auto later = admit(*table, "127.0.0.2");
  EXPECT_EQ(table->take_oldest_waiting(), slots[5]);
  EXPECT_EQ(table->take_oldest_waiting(), later);
  EXPECT_EQ(table->take_oldest_waiting(), nullptr);
  EXPECT_EQ(table->waiting(), 0u);
  // Given up is not uncounted: that happens when the connection ends.
  EXPECT_EQ(table->connections_from(ip("127.0.0.1")), 5u);
}

std::atomic<int> g_signals{0};
void count_signal() { g_signals.fetch_add(1); }

// Connections that come and go while the count holds send no signal; the
// count falling BULK_ENDS below its highest sends one, and the next comes
// only after as many more ends.
TEST_F(ConnectionTableTest, BulkEndsSignalHeapRelease) {
  heap_release::set_handler(&count_signal);
  g_signals = 0;
  auto table = ConnectionTable::make(100000);
  constexpr size_t B = ConnectionTable::BULK_ENDS;
  std::vector<std::shared_ptr<ConnectionSlot>> held;
  for (size_t i = 0; i < 3 * B; ++i) held.push_back(admit(*table, "10.1.0.1"));

  for (size_t i = 0; i < 4 * B; ++i) {
    held.back().reset();
    held.back() = admit(*table, "10.1.0.2");
  }
  EXPECT_EQ(g_signals.load(), 0);

  for (size_t i = 0; i < B - 1; ++i) held.pop_back();
  EXPECT_EQ(g_signals.load(), 0);
  held.pop_back();
  EXPECT_EQ(g_signals.load(), 1);
  for (size_t i = 0; i < B - 1; ++i) held.pop_back();
  EXPECT_EQ(g_signals.load(), 1);
  held.pop_back();
  EXPECT_EQ(g_signals.load(), 2);
  ASSERT_EQ(held.size(), B);
  held.clear();
  EXPECT_EQ(g_signals.load(), 3);
  heap_release::set_handler(nullptr);
}

}  // namespace
}  // namespace quillmar::http::test

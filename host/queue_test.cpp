/*
 * Tests SimpleQueue with forked writers. A dozen Process children each put six records whose sizes
 * cycle through a fixed table, and the parent checks that each record arrives whole and that each
 * writer's records come in order. make_record puts the same header at both ends, so a torn or
 * mixed record fails the comparison. A second test covers the empty state, a timed-out get and a
 * record large enough to travel through a file.
 */
#include "host/queue.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <vector>

#include "host/process.h"

namespace plindo::queue {
namespace {

// A record that tells who wrote it and whether it arrived whole: the header,
// then the payload, then the header again.
std::string make_record(int writer, int seq, size_t size) {
  std::string head = "<" + std::to_string(writer) + ":" + std::to_string(seq) + ">";
  // The fill letter depends on writer and sequence, so records of equal size still differ: writer
  // 2, record 3 gives 'a' + 17, which is 'r'.
  std::string body(size, static_cast<char>('a' + (writer * 7 + seq) % 26));
  return head + body + head;
}

TEST(SimpleQueue, ManyForkedWritersLargeRecordsNoneLostOrTorn) {
  SimpleQueue q;
  constexpr int kWriters = 12;
  constexpr int kPerWriter = 6;
  // Small, middling and large records, the large ones well past a datagram.
  const size_t sizes[] = {0, 10, 5000, 70000, 300000, 900000};
  std::vector<std::unique_ptr<process::Process>> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.push_back(std::make_unique<process::Process>([&q, &sizes, w] {
      // (w + s) % 6 staggers sizes across writers: writer 1 puts sizes 10, 5000, 70000, 300000,
      // 900000, then 0.
      for (int s = 0; s < kPerWriter; ++s) q.put(make_record(w, s, sizes[(w + s) % 6]));
    }));
    // The queue exists before start, so each child uses the socket descriptors inherited from it.
    writers.back()->start();
  }
  std::map<int, std::vector<int>> seen;  // writer -> sequence numbers in arrival order
  for (int n = 0; n < kWriters * kPerWriter; ++n) {
    auto record = q.get(120);
    ASSERT_TRUE(record.has_value()) << "record " << n << " never came";
    size_t close = record->find('>');
    ASSERT_NE(close, std::string::npos);
    std::string head = record->substr(0, close + 1);
    // stoi stops at the first non-digit, so "<11:4>" gives writer 11 and, after the colon, record
    // 4.
    int w = std::stoi(head.substr(1));
    int s = std::stoi(head.substr(head.find(':') + 1));
    EXPECT_EQ(*record, make_record(w, s, sizes[(w + s) % 6])) << head;
    seen[w].push_back(s);
  }
  for (auto& p : writers) {
    ASSERT_TRUE(p->join(60));
    EXPECT_EQ(p->exitcode(), 0);
  }
  EXPECT_TRUE(q.empty());
  ASSERT_EQ(seen.size(), static_cast<size_t>(kWriters));
  for (const auto& [w, seqs] : seen) {
    std::vector<int> expected = {0, 1, 2, 3, 4, 5};
    EXPECT_EQ(seqs, expected) << "writer " << w << " records out of order";
  }
}

TEST(SimpleQueue, EmptyAndGetWithTimeOut) {
  SimpleQueue q;
  EXPECT_TRUE(q.empty());
  EXPECT_FALSE(q.get(0.05).has_value());
  q.put("one");
  q.put(std::string(200000, 'x'));
  EXPECT_FALSE(q.empty());
  EXPECT_EQ(q.get(), "one");
  EXPECT_EQ(q.get()->size(), 200000u);
  EXPECT_TRUE(q.empty());
}

}  // namespace
}  // namespace plindo::queue

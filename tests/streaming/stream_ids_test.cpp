// Local stream ids: drawn, never handed out twice while held, and a packet taken only from
// the peer's own id. A site, an honest client with a stream to it, and a third destination
// (mallory) that opens a stream to the site right after the client: what mallory can learn
// (its own ids, and at worst the site's id of the client's stream) must not let it speak
// inside the client's stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "streaming/manager.h"
#include "tests/streaming/stream_test_util.h"
#include "tests/support/stream_ids.h"

namespace streaming::test {
namespace {

using test_support::counting_stream_ids;
using test_support::seeded_stream_ids;

// How many ids an attacker tries around one it knows.
constexpr std::uint32_t kGuesses = 65'536;

// The i-th guess around `centre`, outward: centre, centre + 1, centre - 1, centre + 2, ...
std::uint32_t guess(std::uint32_t centre, std::uint32_t i) {
  const std::uint32_t step = (i + 1) / 2;
  return i % 2 == 1 ? centre + step : centre - step;
}

struct Sources {
  const char* name;
  StreamIdSource client, site, mallory;
};

// The ids as they are drawn (a fixed seed: the same draws every run), and counted one after
// another as they were handed out before, against which the guesses below do find the stream.
std::vector<Sources> sources() {
  return {
      {"drawn", seeded_stream_ids(1), seeded_stream_ids(2), seeded_stream_ids(3)},
      {"counted", counting_stream_ids(100), counting_stream_ids(500), counting_stream_ids(1)},
  };
}

// An outbound connection of `from` to `to`, established and taken from to's accept queue:
// (from's end, to's end).
std::pair<ConnectionPtr, ConnectionPtr> open(StreamManager& from, StreamManager& to, const Identity& to_id) {
  ConnectionPtr out = *from.connect(to_id.hash(), kT0, 0, 0);
  EXPECT_TRUE(Pair::deliver(*out, to));
  EXPECT_EQ(to.accept_queue.size(), 1u);
  ConnectionPtr in = to.accept_queue.front();
  to.accept_queue.pop_front();
  EXPECT_TRUE(Pair::deliver(*in, from));
  EXPECT_TRUE(Pair::deliver(*out, to));
  EXPECT_EQ(out->state, StreamState::Established);
  return {out, in};
}

struct Scene {
  Identity client_id = identity(0x11);
  Identity site_id = identity(0x22);
  Identity mallory_id = identity(0x66);
  StreamManager client, site, mallory;
  ConnectionPtr client_end, site_end;          // the honest stream
  ConnectionPtr mallory_end, site_of_mallory;  // mallory's own stream, opened right after

  explicit Scene(const Sources& s)
      : client(StreamManager::create(client_id.destination, client_id.key, s.client)),
        site(StreamManager::create(site_id.destination, site_id.key, s.site)),
        mallory(StreamManager::create(mallory_id.destination, mallory_id.key, s.mallory)) {
    std::tie(client_end, site_end) = open(client, site, site_id);
    std::tie(mallory_end, site_of_mallory) = open(mallory, site, site_id);
  }

  // A packet of mallory's to the site with the given ids: a data packet, or a plain ACK of
  // everything through ack_through.
  StreamingPacket forged(std::uint32_t send_id, std::uint32_t receive_id, bool data) const {
    StreamingPacket p;
    p.send_stream_id = send_id;
    p.receive_stream_id = receive_id;
    if (data) {
      p.seq = 1;
      p.flags = kNoAck;
      p.payload = Bytes{'I', 'N', 'J', 'E', 'C', 'T', 'E', 'D'};
    } else {
      p.ack_through = site_end->next_seq - 1;
    }
    return p;
  }

  // How many of the packets reached the honest stream at the site; stops at the first.
  std::size_t reached_honest(const std::vector<StreamingPacket>& packets) {
    for (const StreamingPacket& p : packets) {
      auto r = site.handle_incoming_i2cp(envelope(p), kT0 + 10);
      if (r && *r == site_end) return 1;
    }
    return 0;
  }

  // What mallory tries, knowing what it can: with the id it reads at the site in its own
  // SYN-ACK, 65,536 stream ids around it, each with its own id as the sender's (ids counted
  // one after another put the client's stream next to mallory's); and then, as if it had
  // learnt the site's id of the client's stream, 65,536 ids of the client's around that one
  // (the only id of the stream it knows), and 0.
  std::pair<std::size_t, std::size_t> attack(bool data) {
    const std::uint32_t own_at_site = mallory_end->remote_stream_id;
    std::vector<StreamingPacket> around_own;
    for (std::uint32_t i = 1; i < kGuesses; ++i) {
      const std::uint32_t id = guess(own_at_site, i);
      if (id != 0) around_own.push_back(forged(id, mallory_end->local_stream_id, data));
    }
    const std::uint32_t known = site_end->local_stream_id;
    std::vector<StreamingPacket> knowing{forged(known, 0, data)};
    for (std::uint32_t i = 0; i < kGuesses; ++i) knowing.push_back(forged(known, guess(known, i), data));
    return {reached_honest(around_own), reached_honest(knowing)};
  }
};

TEST(StreamIds, NoByteOfAThirdDestinationReachesAnHonestStream) {
  for (const Sources& s : sources()) {
    SCOPED_TRACE(s.name);
    const bool drawn = std::string(s.name) == "drawn";
    Scene scene(s);
    const auto [around_own, knowing] = scene.attack(true);
    // Aimed at ids next to its own, mallory names its own id as the sender's: not the
    // client's, so even where it hits the client's stream at the site (counted ids), the
    // packet is for no stream.
    EXPECT_EQ(around_own, 0u);
    // Knowing the site's id, it must guess the client's too: drawn, it cannot.
    EXPECT_EQ(knowing, drawn ? 0u : 1u);

    // The benign twin: the client's own bytes, with both ids, reach its stream.
    ASSERT_EQ(scene.client_end->write(Bytes{'H', 'O', 'N', 'E', 'S', 'T'}, kT0 + 20), 6u);
    EXPECT_TRUE(Pair::deliver(*scene.client_end, scene.site, kT0 + 20));
    const Bytes read = scene.site_end->read_available();
    EXPECT_EQ(std::string(read.begin(), read.end()), drawn ? "HONEST" : "INJECTED");
    // Mallory's own stream took none of it either.
    EXPECT_TRUE(scene.site_of_mallory->read_available().empty());
  }
}

TEST(StreamIds, NoForgedAckDropsAnHonestStreamsReply) {
  for (const Sources& s : sources()) {
    SCOPED_TRACE(s.name);
    const bool drawn = std::string(s.name) == "drawn";
    Scene scene(s);
    // The site's reply is lost on its way: only a resend brings it to the client.
    ASSERT_EQ(scene.site_end->write(Bytes{'R', 'E', 'P', 'L', 'Y'}, kT0), 5u);
    scene.site_end->outbox.clear();
    ASSERT_EQ(scene.site_end->unacked.size(), 1u);

    const auto [around_own, knowing] = scene.attack(false);
    EXPECT_EQ(around_own, 0u);
    EXPECT_EQ(knowing, drawn ? 0u : 1u);
    EXPECT_EQ(scene.site_end->unacked.size(), drawn ? 1u : 0u);

    // The reply is resent while unacknowledged; the client reads it and its own ACK (the
    // benign twin) retires it.
    EXPECT_EQ(scene.site.resend_due(kT0 + 60'000, 1'500), drawn);
    EXPECT_TRUE(Pair::deliver(*scene.site_end, scene.client, kT0 + 60'000));
    const Bytes read = scene.client_end->read_available();
    EXPECT_EQ(std::string(read.begin(), read.end()), drawn ? "REPLY" : "");
    if (!drawn) continue;
    ASSERT_TRUE(scene.client_end->send_ack());
    EXPECT_TRUE(Pair::deliver(*scene.client_end, scene.site, kT0 + 60'010));
    EXPECT_TRUE(scene.site_end->unacked.empty());
  }
}

// Packets to an established stream at the site, by their own id field and flags: taken only
// from the client's id. A RESET may carry 0 there, and counts only when the client signed it.
TEST(StreamIds, APacketIsTakenOnlyFromThePeersOwnId) {
  struct Case {
    const char* name;
    std::function<StreamingPacket(const Scene&)> packet;
    bool taken;
  };
  const auto data_from = [](std::uint32_t receive_id_offset) {
    return [receive_id_offset](const Scene& s) {
      StreamingPacket p;
      p.send_stream_id = s.site_end->local_stream_id;
      p.receive_stream_id = s.client_end->local_stream_id + receive_id_offset;
      p.seq = 1;
      p.payload = Bytes{'d'};
      return p;
    };
  };
  const auto signed_with = [](std::uint16_t flag, std::optional<std::uint32_t> receive_id, bool by_client) {
    return [=](const Scene& s) {
      StreamingPacket p;
      p.send_stream_id = s.site_end->local_stream_id;
      p.receive_stream_id = receive_id ? *receive_id : s.client_end->local_stream_id;
      p.seq = flag == kClose ? 1 : 0;
      p.flags = static_cast<std::uint16_t>(flag | kSignatureIncluded);
      return *p.sign_ed25519(by_client ? s.client_id.key : s.mallory_id.key);
    };
  };
  const Case cases[] = {
      {"data with the client's id", data_from(0), true},
      {"data with the next id", data_from(1), false},
      {"data with the id before", data_from(0xFFFFFFFF), false},
      {"CLOSE signed by the client", signed_with(kClose, std::nullopt, true), true},
      {"CLOSE signed by the client, another id", signed_with(kClose, 7, true), false},
      {"RESET signed by the client", signed_with(kReset, std::nullopt, true), true},
      {"RESET signed by the client, id 0", signed_with(kReset, 0, true), true},
      {"RESET signed by the client, another id", signed_with(kReset, 7, true), false},
      {"RESET signed by mallory, id 0", signed_with(kReset, 0, false), false},
  };
  for (const Case& c : cases) {
    Scene scene(sources()[0]);
    const StreamState before = scene.site_end->state;
    auto r = scene.site.handle_incoming_i2cp(envelope(c.packet(scene)), kT0 + 10);
    const bool taken = r && *r == scene.site_end;
    EXPECT_EQ(taken, c.taken) << c.name;
    if (c.taken) continue;
    // Refused whole: nothing of it reached the stream.
    EXPECT_EQ(scene.site_end->state, before) << c.name;
    EXPECT_FALSE(scene.site_end->peer_closed) << c.name;
    EXPECT_TRUE(scene.site_end->read_available().empty()) << c.name;
  }
}

// A stream we opened learns the peer's id from the SYN-ACK; until then only the peer knows
// ours. After it, and once the stream is let go and held closing, the peer's id is required.
TEST(StreamIds, TheSynAckTeachesThePeersIdAndAClosingStreamKeepsIt) {
  Scene scene(sources()[0]);
  ConnectionPtr out = *scene.client.connect(scene.site_id.hash(), kT0, 0, 0);
  ASSERT_TRUE(Pair::deliver(*out, scene.site));
  ConnectionPtr in = scene.site.accept_queue.front();
  scene.site.accept_queue.pop_front();
  std::vector<StreamingPacket> syn_ack = take_packets(*in);
  ASSERT_EQ(syn_ack.size(), 1u);
  ASSERT_TRUE(scene.client.handle_incoming_i2cp(envelope(syn_ack[0]), kT0 + 5));
  EXPECT_EQ(out->remote_stream_id, in->local_stream_id);
  // The SYN-ACK again, with the same ids, is the peer's; data under another id is not.
  EXPECT_EQ(*scene.client.handle_incoming_i2cp(envelope(syn_ack[0]), kT0 + 6), out);
  StreamingPacket data;
  data.send_stream_id = out->local_stream_id;
  data.receive_stream_id = in->local_stream_id + 1;
  data.seq = 1;
  data.payload = Bytes{'x'};
  EXPECT_EQ(*scene.client.handle_incoming_i2cp(envelope(data), kT0 + 7), nullptr);

  // Let go, the stream is held closing by its ids.
  ASSERT_EQ(scene.client.release(out->local_stream_id, kT0 + 8), out);
  ASSERT_EQ(scene.client.closing.size(), 1u);
  EXPECT_EQ(*scene.client.handle_incoming_i2cp(envelope(data), kT0 + 9), nullptr);
  data.receive_stream_id = in->local_stream_id;
  EXPECT_EQ(*scene.client.handle_incoming_i2cp(envelope(data), kT0 + 9), out);
}

// A source of our own making: the test queues the values it gives; 0 once it has none.
struct ScriptedSource {
  std::shared_ptr<std::deque<std::uint32_t>> values = std::make_shared<std::deque<std::uint32_t>>();
  StreamIdSource source() const {
    return [values = values]() -> std::uint32_t {
      if (values->empty()) return 0;
      const std::uint32_t v = values->front();
      values->pop_front();
      return v;
    };
  }
  void give(std::initializer_list<std::uint32_t> vs) const { values->insert(values->end(), vs); }
};

TEST(StreamIds, AnIdIsNeverGivenTwiceWhileHeldAlsoWhenTheSourceRepeats) {
  ScriptedSource ids;
  Pair p;
  p.a.stream_ids = ids.source();
  const auto connect = [&]() { return p.a.connect(p.bob.hash(), kT0, 0, 0); };
  // A new stream of bob's each time (bob's own id differs), so that none is a SYN sent again.
  std::uint32_t bob_id = 9000;
  const auto syn_from_bob = [&]() {
    StreamManager bob = StreamManager::create(p.bob.destination, p.bob.key, counting_stream_ids(bob_id++));
    const ConnectionPtr c = *bob.connect(p.alice.hash(), kT0, 0, 0);
    return p.a.handle_incoming_i2cp(c->outbox.back(), kT0);
  };

  ids.give({7});
  ConnectionPtr first = *connect();
  EXPECT_EQ(first->local_stream_id, 7u);
  // The same value again, and a 0: drawn again until an id nobody holds comes.
  ids.give({7, 0, 7, 9});
  EXPECT_EQ((*connect())->local_stream_id, 9u);
  EXPECT_TRUE(ids.values->empty());
  // An inbound stream too.
  ids.give({9, 7, 11});
  auto inbound = syn_from_bob();
  ASSERT_TRUE(inbound && *inbound);
  EXPECT_EQ((*inbound)->local_stream_id, 11u);
  // Let go, an id is still held while its stream is held closing.
  ASSERT_TRUE(p.a.release(11, kT0));
  ASSERT_EQ(p.a.closing.size(), 1u);
  ids.give({11, 13});
  EXPECT_EQ((*connect())->local_stream_id, 13u);
  // Gone for good, it may come again.
  ASSERT_TRUE(p.a.drop_finished_closes(kT0 + kCloseLingerMs));
  ids.give({11});
  EXPECT_EQ((*connect())->local_stream_id, 11u);

  // A source that gives only held ids, or nothing at all: no stream is made, and none is
  // given an id twice or 0.
  const std::size_t open = p.a.connections.size();
  const std::size_t waiting = p.a.accept_queue.size();
  for (std::uint32_t held : {7u, 0u}) {
    SCOPED_TRACE(held);
    for (int i = 0; i < kMaxStreamIdDraws; ++i) ids.give({held});
    auto refused = connect();
    ASSERT_FALSE(refused);
    EXPECT_EQ(error_text(refused.error()), "crypto error");
    for (int i = 0; i < kMaxStreamIdDraws; ++i) ids.give({held});
    auto dropped = syn_from_bob();
    EXPECT_FALSE(dropped);
    EXPECT_EQ(p.a.connections.size(), open);
    EXPECT_EQ(p.a.accept_queue.size(), waiting);
  }
  std::vector<std::uint32_t> held;
  for (const ConnectionPtr& c : p.a.connections) held.push_back(c->local_stream_id);
  for (const ClosingConnection& h : p.a.closing) held.push_back(h.connection->local_stream_id);
  std::sort(held.begin(), held.end());
  EXPECT_EQ(std::adjacent_find(held.begin(), held.end()), held.end());
  EXPECT_EQ(std::count(held.begin(), held.end(), 0u), 0);
}

}  // namespace
}  // namespace streaming::test

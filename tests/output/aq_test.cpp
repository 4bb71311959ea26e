// The audio queue: straight through for file writers; buckets, pre-fill, the soft
// flush and the playback clock against a simulated real-time device with its own clock.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "output/aq.h"
#include "output/output.h"
#include "output_helpers.h"

namespace {

// A simulated device: a queue of `capacity` bytes that plays at rate x Bps bytes per
// second of simulated time; a write that does not fit blocks (advances the clock)
// until there is room.
struct FakeDevice {
  double now = 100.0;
  double level = 0;  // bytes queued
  double last = 100.0;
  double capacity = 507904;
  int32 report_qsize = 507904;  // -1: does not answer PMR_GET_QSIZE
  bool accept_discard = true;
  int discards = 0;
  int flushes = 0;
  bool fail_writes = false;
  double write_cost = 0.0001;  // seconds every write call takes
  std::vector<int32> write_sizes;
  std::vector<unsigned char> data;
};

FakeDevice dev;
PlayMode fake_mode;

double bytes_per_second() {
  return static_cast<double>(fake_mode.rate) * output_bytes_per_frame(fake_mode.encoding);
}

void drain() {
  dev.level -= (dev.now - dev.last) * bytes_per_second();
  if (dev.level < 0) dev.level = 0;
  dev.last = dev.now;
}

double fake_now(void) { return dev.now; }
void fake_sleep(unsigned long us) { dev.now += us / 1e6; }

int fake_output_data(char *buf, int32 n) {
  if (dev.fail_writes) return -1;
  dev.now += dev.write_cost;
  drain();
  if (dev.level + n > dev.capacity) {
    dev.now += (dev.level + n - dev.capacity) / bytes_per_second();
    drain();
  }
  dev.level += n;
  dev.write_sizes.push_back(n);
  dev.data.insert(dev.data.end(), buf, buf + n);
  return 0;
}

int fake_acntl(int request, void *arg) {
  switch (request) {
    case PMR_GET_QSIZE:
      if (dev.report_qsize < 0) return -1;
      *static_cast<int32 *>(arg) = dev.report_qsize;
      return 0;
    case PMR_DISCARD:
      if (!dev.accept_discard) return -1;
      dev.discards++;
      dev.level = 0;
      return 0;
    case PMR_FLUSH:
      dev.flushes++;
      dev.now += dev.level / bytes_per_second();
      drain();
      return 0;
    default:
      return -1;
  }
}

int fake_open(void) { return 0; }
void fake_close(void) {}

class AudioQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    out_test_install_ctl();
    saved_mode = play_mode;
    saved_bits = audio_buffer_bits;
    dev = FakeDevice{};
    fake_mode = PlayMode{44100, ENC_SIGNED | ENC_16BIT, PMF_PCM_STREAM | PMF_CAN_TRACE, 0, {32, 0, 0, 0, 0},
                         "fake device", 'f', nullptr, fake_open, fake_close, fake_output_data, fake_acntl};
    play_mode = &fake_mode;
    aq_set_clock_hooks(fake_now, fake_sleep);
    aq_flush(1);  // no clock or buckets left over from earlier tests
    dev.discards = 0;
  }
  void TearDown() override {
    // Leave the queue as a plain pass-through with no buckets for other tests.
    fake_mode.flags = PMF_PCM_STREAM;
    aq_setup();
    aq_set_soft_queue(0, 0);
    aq_set_clock_hooks(nullptr, nullptr);
    audio_buffer_bits = saved_bits;
    play_mode = saved_mode;
    out_test_restore_ctl();
  }
  // Adds one 4096-frame block whose samples all hold v.
  int add_block(int32 v = 1 << 16, int32 frames = 4096) {
    std::vector<int32> buf(2 << 12, v);
    return aq_add(buf.data(), frames);
  }
  PlayMode *saved_mode = nullptr;
  int32 saved_bits = 12;
};

TEST_F(AudioQueueTest, FileWritersGetEveryBlockStraightThrough) {
  fake_mode.flags = PMF_PCM_STREAM;  // a file writer: no trace capability
  aq_setup();
  aq_set_soft_queue(5.0, 1.0);
  EXPECT_EQ(aq_get_dev_queuesize(), 0);
  EXPECT_EQ(aq_samples(), -1);
  EXPECT_EQ(aq_filled(), 0);
  EXPECT_EQ(aq_filled_ratio(), 1.0);
  EXPECT_EQ(aq_fillable(), 0);
  ASSERT_EQ(add_block(), 0);
  ASSERT_EQ(add_block(1 << 16, 100), 0);
  ASSERT_EQ(dev.write_sizes.size(), 2u);
  EXPECT_EQ(dev.write_sizes[0], 16384);
  EXPECT_EQ(dev.write_sizes[1], 400);
  EXPECT_EQ(aq_soft_filled(), 0);
  EXPECT_EQ(aq_flush(0), 0);
  EXPECT_EQ(dev.flushes, 1);

  dev.fail_writes = true;
  EXPECT_EQ(add_block(), -1);

  fake_mode.flags = PMF_MIDI_EVENT;  // not a PCM mode: nothing to do
  EXPECT_EQ(add_block(), 0);
}

TEST_F(AudioQueueTest, FragmentSize) {
  const struct {
    int32 rate, enc, bits, want;
  } cases[] = {
      {44100, ENC_SIGNED | ENC_16BIT, 12, 16384},
      {8000, ENC_SIGNED | ENC_16BIT, 12, 4096},
      {8000, ENC_MONO | ENC_ULAW, 12, 1024},
      {44100, ENC_SIGNED | ENC_16BIT, 6, 256},
      {4000, ENC_MONO, 12, 512},
  };
  for (const auto &c : cases) {
    fake_mode.rate = c.rate;
    fake_mode.encoding = c.enc;
    audio_buffer_bits = c.bits;
    EXPECT_EQ(aq_calc_fragsize(), c.want) << c.rate << " " << c.enc << " " << c.bits;
  }
}

TEST_F(AudioQueueTest, DeviceSizingAndPrefill) {
  aq_setup();
  EXPECT_EQ(aq_get_dev_queuesize(), 126976);
  EXPECT_EQ(test_helpers::count_containing("Audio device queue size: 507904 bytes"), 1);
  EXPECT_EQ(test_helpers::count_containing("Write bucket size: 16384 bytes (93 msec)"), 1);
  aq_set_soft_queue(5.0, 126976.0 / 44100);
  EXPECT_EQ(aq_fill_buffer_flag, 1);
  // 31 blocks are one device queue: still pre-filling, nothing sent.
  for (int i = 0; i < 31; i++) ASSERT_EQ(add_block(), 0);
  EXPECT_TRUE(dev.write_sizes.empty());
  EXPECT_EQ(aq_soft_filled(), 31 * 4096);
  EXPECT_EQ(aq_fill_buffer_flag, 1);
  // The next block ends pre-fill: the whole device queue is sent in bucket writes.
  ASSERT_EQ(add_block(), 0);
  EXPECT_EQ(aq_fill_buffer_flag, 0);
  ASSERT_EQ(dev.write_sizes.size(), 31u);
  for (int32 n : dev.write_sizes) EXPECT_EQ(n, 16384);
  EXPECT_EQ(aq_soft_filled(), 4096);
  EXPECT_NEAR(aq_filled_ratio(), 1.0, 0.01);
}

// Blocks added with a pre-fill longer than the soft queue: returns how many blocks
// the queue held before it had to send one.
int soft_capacity(AudioQueueTest *t) {
  size_t before = dev.write_sizes.size();
  for (int i = 0; i < 1000; i++) {
    std::vector<int32> buf(2 << 12, 1 << 16);
    EXPECT_EQ(aq_add(buf.data(), 4096), 0);
    if (dev.write_sizes.size() != before) return i;
  }
  return -1;
}

TEST_F(AudioQueueTest, FullSoftQueueEndsPrefillEarly) {
  aq_setup();
  aq_set_soft_queue(5.0, 100.0);  // the pre-fill would outlast the soft queue
  EXPECT_EQ(soft_capacity(this), 53);
  EXPECT_EQ(dev.write_sizes.size(), 1u);
  EXPECT_EQ(aq_fill_buffer_flag, 0);
  EXPECT_EQ(aq_soft_filled(), 53 * 4096);
}

TEST_F(AudioQueueTest, ShortSoftQueueMeansNone) {
  dev.write_cost = 0;
  aq_setup();
  aq_set_soft_queue(0.05, 1.0);  // less than one 0.0929-second bucket
  EXPECT_EQ(aq_fill_buffer_flag, 0);
  ASSERT_EQ(add_block(), 0);
  // No soft queue: the block goes to the device at once, and the clock counts it.
  ASSERT_EQ(dev.write_sizes.size(), 1u);
  EXPECT_EQ(aq_soft_filled(), 0);
  EXPECT_EQ(aq_filled(), 4096);
}

TEST_F(AudioQueueTest, RateChangeRebuildsTheSoftQueue) {
  aq_setup();
  aq_set_soft_queue(5.0, 100.0);
  ASSERT_EQ(aq_flush(1), 0);
  // Half the rate: buckets last twice as long, so the stored 5 seconds need 26.
  fake_mode.rate = 22050;
  dev.report_qsize = 253952;
  aq_setup();
  aq_set_soft_queue(-1, -1);
  EXPECT_EQ(soft_capacity(this), 26);
  ASSERT_EQ(aq_flush(1), 0);

  // Twice the rate with one more bucket bit: as many buckets as before, each twice
  // the size. The buckets must be rebuilt, not reused at the old size.
  fake_mode.rate = 88200;
  audio_buffer_bits = 13;
  dev.report_qsize = 2 * 507904;
  dev.write_sizes.clear();
  dev.data.clear();
  aq_setup();
  aq_set_soft_queue(-1, -1);
  for (int i = 0; i < 60; i++) {
    std::vector<int32> buf(2 << 13, (i + 1) << 13);
    ASSERT_EQ(aq_add(buf.data(), 8192), 0);
  }
  ASSERT_FALSE(dev.write_sizes.empty());
  EXPECT_EQ(dev.write_sizes[0], 32768);
  const int16 *s = reinterpret_cast<const int16 *>(dev.data.data());
  for (size_t i = 0; i < dev.data.size() / 2; i++) ASSERT_EQ(s[i], static_cast<int16>(i / 16384 + 1)) << i;
}

TEST_F(AudioQueueTest, SoftFlushPadsTheLastBucketWithSilence) {
  const struct {
    int32 enc;
    int32 bytes_per_frame;
    unsigned char pad0, pad1;
  } cases[] = {
      {ENC_SIGNED | ENC_16BIT, 4, 0x00, 0x00},
      {ENC_16BIT, 4, 0x00, 0x80},  // unsigned 16-bit silence, least significant byte first
      {0, 2, 0x80, 0x80},          // unsigned 8-bit silence
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.enc);
    dev = FakeDevice{};
    fake_mode.encoding = c.enc;
    dev.report_qsize = 126976 * c.bytes_per_frame;
    aq_setup();
    aq_set_soft_queue(5.0, 0);
    ASSERT_EQ(add_block(0, 2048), 0);  // half a bucket
    EXPECT_TRUE(dev.write_sizes.empty());
    ASSERT_EQ(aq_soft_flush(), 0);
    const int32 bucket = 4096 * c.bytes_per_frame;
    ASSERT_EQ(dev.write_sizes.size(), 1u);
    EXPECT_EQ(dev.write_sizes[0], bucket);
    for (int32 i = 0; i < bucket; i += 2) {
      ASSERT_EQ(dev.data[static_cast<size_t>(i)], c.pad0) << i;
      ASSERT_EQ(dev.data[static_cast<size_t>(i + 1)], c.pad1) << i;
    }
    EXPECT_EQ(aq_soft_filled(), 0);
    ASSERT_EQ(aq_flush(1), 0);
  }
}

TEST_F(AudioQueueTest, PlaybackClockFollowsTheDevice) {
  dev.write_cost = 0;
  aq_setup();
  aq_set_soft_queue(5.0, 126976.0 / 44100);
  for (int i = 0; i < 32; i++) ASSERT_EQ(add_block(), 0);  // 31 buckets sent
  double t0 = dev.now;
  EXPECT_EQ(aq_samples(), 0);
  dev.now = t0 + 1.0;
  EXPECT_EQ(aq_samples(), 44100);
  EXPECT_EQ(aq_filled(), 126976 - 44100);
  EXPECT_EQ(aq_fillable(), 44100);
  dev.now = t0 + 3.0;  // everything sent has played
  EXPECT_EQ(aq_filled(), 0);
  EXPECT_EQ(aq_samples(), 126976);
  EXPECT_EQ(aq_filled_ratio(), 0.0);
}

TEST_F(AudioQueueTest, FlushPlaysOutAndWaitsForTheDevice) {
  aq_setup();
  aq_set_soft_queue(5.0, 126976.0 / 44100);
  for (int i = 0; i < 40; i++) ASSERT_EQ(add_block(), 0);
  double t0 = dev.now;
  size_t sent = 0;
  for (int32 n : dev.write_sizes) sent += static_cast<size_t>(n);
  ASSERT_EQ(aq_flush(0), 0);
  size_t total = 0;
  for (int32 n : dev.write_sizes) total += static_cast<size_t>(n);
  EXPECT_EQ(total, 40u * 16384);  // nothing lost
  EXPECT_GT(total, sent);
  EXPECT_EQ(aq_soft_filled(), 0);
  EXPECT_EQ(dev.flushes, 1);
  EXPECT_GE(dev.now - t0, 126976.0 / 44100 - 0.2);  // waited for the device to drain
  EXPECT_EQ(dev.level, 0);
}

TEST_F(AudioQueueTest, DiscardDropsEverything) {
  aq_setup();
  aq_set_soft_queue(5.0, 100.0);
  for (int i = 0; i < 10; i++) ASSERT_EQ(add_block(), 0);
  EXPECT_EQ(aq_soft_filled(), 10 * 4096);
  ASSERT_EQ(aq_flush(1), 0);
  EXPECT_EQ(dev.discards, 1);
  EXPECT_EQ(aq_soft_filled(), 0);
  EXPECT_TRUE(dev.write_sizes.empty());
  EXPECT_EQ(aq_fill_buffer_flag, 1);  // the next song pre-fills again
}

TEST_F(AudioQueueTest, DeviceRefusingDiscardIsDrainedInstead) {
  dev.accept_discard = false;
  aq_setup();
  aq_set_soft_queue(5.0, 100.0);
  for (int i = 0; i < 3; i++) ASSERT_EQ(add_block(), 0);
  ASSERT_EQ(aq_flush(1), 0);
  EXPECT_EQ(test_helpers::count_containing("ERROR: Can't discard audio buffer"), 1);
  EXPECT_EQ(dev.write_sizes.size(), 3u);
  EXPECT_EQ(dev.flushes, 1);
}

TEST_F(AudioQueueTest, QueueSizeIsEstimatedWhenTheDeviceCannotTell) {
  dev.report_qsize = -1;
  dev.capacity = 176400;  // one second
  aq_setup();
  int32 frames = aq_get_dev_queuesize();
  EXPECT_GE(frames, 2 * 4096);
  EXPECT_LE(frames, 44100);
  EXPECT_EQ(dev.discards, 1);  // the test sound is dropped

  // A device that blocks on every write: four tries, then the fixed fallback.
  dev = FakeDevice{};
  dev.report_qsize = -1;
  dev.capacity = 0;
  aq_setup();
  EXPECT_EQ(test_helpers::count_containing("Retry to estimate audio queue length (3 times)"), 1);
  EXPECT_EQ(test_helpers::count_containing("Can't estimate audio queue length"), 1);
  EXPECT_EQ(aq_get_dev_queuesize(), 2 * 4096);
}

TEST_F(AudioQueueTest, TooSmallDeviceQueueFallsBackToPassThrough) {
  dev.report_qsize = 20000;  // less than two buckets
  aq_setup();
  EXPECT_EQ(test_helpers::count_containing("Warning: Audio buffer is too small."), 1);
  EXPECT_EQ(aq_get_dev_queuesize(), 0);
  aq_set_soft_queue(5.0, 1.0);
  ASSERT_EQ(add_block(), 0);
  ASSERT_EQ(dev.write_sizes.size(), 1u);
  EXPECT_EQ(dev.write_sizes[0], 16384);
  EXPECT_GT(aq_filled(), 0);  // the clock still counts what the device was sent
}

TEST_F(AudioQueueTest, TracedPlaybackWaitsForRoomInsteadOfBlocking) {
  out_test_ctl.trace = 1;
  aq_setup();
  aq_set_soft_queue(1.0, 0.0);  // 10 buckets
  for (int i = 0; i < 100; i++) ASSERT_EQ(add_block(), 0);
  size_t total = 0;
  for (int32 n : dev.write_sizes) total += static_cast<size_t>(n);
  EXPECT_EQ(total + static_cast<size_t>(aq_soft_filled()) * 4, 100u * 16384);
  EXPECT_LE(dev.level, dev.capacity);
  ASSERT_EQ(aq_flush(0), 0);
  out_test_ctl.trace = 0;
}

TEST_F(AudioQueueTest, TopUpWithoutSamples) {
  aq_setup();
  aq_set_soft_queue(5.0, 0.0);
  for (int i = 0; i < 5; i++) ASSERT_EQ(add_block(), 0);
  size_t before = dev.write_sizes.size();
  dev.now += 10;  // the device has played everything
  EXPECT_EQ(aq_add(nullptr, 0), 0);
  EXPECT_GE(dev.write_sizes.size(), before);
  EXPECT_EQ(aq_soft_filled(), 0);
}

}  // namespace

// The file registry.

#include <gtest/gtest.h>

#include "midi/readmidi.h"
#include "synth/playmidi.h"

namespace {

TEST(FileRegistry, OneRecordPerExactName)
{
  MidiFileInfo *a = get_midi_file_info("Registry.mid", 1);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(get_midi_file_info("Registry.mid", 1), a);
  MidiFileInfo *b = get_midi_file_info("registry.mid", 1);
  EXPECT_NE(b, a);
  EXPECT_EQ(get_midi_file_info("never-seen.mid", 0), nullptr);
  EXPECT_EQ(a->format, -1);
  EXPECT_EQ(a->divisions, -1);
  EXPECT_EQ(a->samples, -1);
  EXPECT_EQ(a->header_size, -1);
}

TEST(FileRegistry, DrumChannelsAreTheDefaultsAtCreation)
{
  uint32 saved = default_drumchannels;
  default_drumchannels = (1u << 9) | (1u << 25);
  MidiFileInfo *a = new_midi_file_info("drums-a.mid");
  default_drumchannels = 1u << 3;
  EXPECT_EQ(a->drumchannels, (1u << 9) | (1u << 25));
  EXPECT_EQ(new_midi_file_info("drums-b.mid")->drumchannels, 1u << 3);
  default_drumchannels = saved;
}

}  // namespace

// zlg_test.cpp: the ZLG kernel: classic CAN timing bytes and loading an
// adapter library by path (against the stand-in libraries).
#include "zlg/library.hpp"
#include "zlg/records.hpp"
#include "zlg/timing.hpp"

#include <gtest/gtest.h>

namespace zlg = hand::zlg;

// Each listed rate must map to its pair of timing bytes, while a rate missing from the list
// (800000) and zero both give an empty result.
TEST(ZlgTiming, ListedRatesSplitIntoTimingBytes) {
    struct Case {
        std::int64_t rate;
        int timing0, timing1;
    } cases[] = {{1000000, 0x00, 0x14}, {500000, 0x00, 0x1C}, {250000, 0x01, 0x1C}, {125000, 0x03, 0x1C}};
    for (const Case& c : cases) {
        auto timing = zlg::timing_for_bitrate(c.rate);
        // ASSERT stops the loop before the empty result is dereferenced.
        ASSERT_TRUE(timing) << c.rate;
        EXPECT_EQ(timing->timing0, c.timing0) << c.rate;
        EXPECT_EQ(timing->timing1, c.timing1) << c.rate;
    }
    EXPECT_FALSE(zlg::timing_for_bitrate(800000));
    EXPECT_FALSE(zlg::timing_for_bitrate(0));
}

TEST(ZlgRecords, ZcanIdWordPacksFlagsAboveTheIdentifier) {
    zlg::ZcanFrame frame{};
    // With the extended flag set, 0x1ABCDEF becomes 0x81ABCDEF: bit 31 marks extended, and the
    // identifier keeps the low bits.
    frame.id_word = zlg::zcan_id_word(0x1ABCDEF, true, false);
    EXPECT_EQ(frame.id_word, 0x81ABCDEFu);
    EXPECT_EQ(zlg::zcan_id(frame), 0x1ABCDEFu);
    EXPECT_EQ(zlg::zcan_eff(frame), 1);
    EXPECT_EQ(zlg::zcan_rtr(frame), 0);
    // The remote flag takes bit 30, so 0x123 becomes 0x40000123.
    frame.id_word = zlg::zcan_id_word(0x123, false, true);
    EXPECT_EQ(frame.id_word, 0x40000123u);
}

TEST(ZlgLibrary, LoadsByPathAndFindsExports) {
    zlg::SharedLibrary library(ZLG_STANDIN_VCI);
    EXPECT_EQ(library.path(), ZLG_STANDIN_VCI);
    // symbol returns an untyped address, which must be cast to the export's function type before
    // calling.
    auto open = reinterpret_cast<zlg::fn::VCI_OpenDevice>(library.symbol("VCI_OpenDevice"));
    EXPECT_EQ(open(41, 0, 0), 1);
    // A name the library lacks throws MissingSymbol instead of yielding null.
    EXPECT_THROW(library.symbol("ZCAN_OpenDevice"), zlg::MissingSymbol);
}

TEST(ZlgLibrary, MissingFileIsALoadError) {
    EXPECT_THROW(zlg::SharedLibrary("/nonexistent/libusbcan.so"), zlg::LoadError);
}

TEST(ZlgLibrary, StaysLoadedAfterItsOwnerIsGone) {
    void* address = nullptr;
    {
        zlg::SharedLibrary library(ZLG_STANDIN_VCI);
        address = library.symbol("VCI_CloseDevice");
    }
    // The address was taken while the owner lived. Calling it afterwards requires that destroying
    // SharedLibrary leaves the code loaded.
    auto close = reinterpret_cast<zlg::fn::VCI_CloseDevice>(address);
    EXPECT_EQ(close(41, 0), 1);
}

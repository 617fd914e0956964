// The console control's logic without a window: tracked inputs, the scroll arithmetic,
// the tab geometry, the UI text readers and the error-box text, the server link, and
// the fake server's rules that the page tests rely on.
#include "exchange/ConsolePanel/CheckArg.h"
#include "exchange/ConsolePanel/DlgMacro.h"
#include "exchange/ConsolePanel/ErrorBox.h"
#include "exchange/ConsolePanel/FilterCompare.h"
#include "exchange/ConsolePanel/ImageButtons.h"
#include "exchange/ConsolePanel/ThemeLibrary.h"
#include "exchange/ConsolePanel/LBSpinButtonCtrl.h"
#include "exchange/ConsolePanel/IniText.h"
#include "exchange/ConsolePanel/LBTabCtrl.h"
#include "exchange/ConsolePanel/PageScroll.h"
#include "exchange/ConsolePanel/ServerLinkImpl.h"
#include "exchange/ConsolePanel/tests/FakeAdminLink.h"
#include "exchange/ConsolePanel/tests/ScriptedUi.h"

#include "Common/Helpers/CVariantArray.h"
#include "Common/Helpers/ServiceUtils.h"
#include "platform/base/Text.h"
#include "testsupport/TestMachine.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <tuple>

namespace {

// ---- tracked inputs --------------------------------------------------------------

TEST(TrackedInputs, AnInputIsUnchangedExactlyWhileItEqualsItsCommittedValue) {
    // Each row plays load, commit and edit on a fresh argument, so no row sees what an earlier one
    // committed. The comparison is exact: letter case counts, and a break of CR LF differs from a
    // lone LF, so a text read back from a control must use the same line breaks as the committed
    // one.
    struct Case {
        const wchar_t* loaded;
        const wchar_t* edited;
        bool unchanged;
    } cases[] = {
        {L"Regards", L"Regards", true},
        {L"Regards", L"Regards!", false},
        {L"Regards", L"regards", false}, // letter case counts
        {L"", L"", true},
        {L"a\r\nb", L"a\nb", false},
    };
    for (const Case& c : cases) {
        checkarg::Argument<CString> text;
        // Commit takes the value held at that moment as the reference, so it has to stand between
        // the two assignments. After the edit it would make every row unchanged.
        text = c.loaded;
        text.Commit();
        text = c.edited;
        EXPECT_EQ(text.IsUnchanged(), c.unchanged) << platform::ToUtf8(c.edited);
    }
    // Unchanged is a comparison of values and not a flag that an assignment sets: with 1
    // committed, going to 0 is a change and going back to 1 cancels it.
    checkarg::Argument<int> number;
    number = 1;
    number.Commit();
    number = 0;
    EXPECT_FALSE(number.IsUnchanged());
    number = 1;
    EXPECT_TRUE(number.IsUnchanged());
}

TEST(TrackedInputs, ListsCommitEveryEntryAndAnEmptyListIsUnchanged) {
    // With no entry that could differ, an empty list counts as unchanged.
    checkarg::ArgList none;
    EXPECT_TRUE(checkarg::AllUnchanged(none));
    // The list holds the addresses of a and b, so both must outlive it, and later assignments to
    // them show through the list without registering them again.
    checkarg::Argument<int> a, b;
    checkarg::ArgList list{&a, &b};
    a = 5;
    EXPECT_FALSE(checkarg::AllUnchanged(list));
    checkarg::CommitAll(list);
    EXPECT_TRUE(checkarg::AllUnchanged(list));
    // One differing entry is enough: a still equals its committed 5 while b has moved to 7.
    b = 7;
    EXPECT_FALSE(checkarg::AllUnchanged(list));
}

// ---- page scrolling ---------------------------------------------------------------

TEST(PageScrolling, AResizeKeepsTheRelativePositionOrShowsTheWholeContent) {
    // Input is the content height, the new window height and the old range and position. While the
    // content is higher than the window, the range is the difference and the position keeps its
    // share of it: for 430 against 380 the range falls from 100 to 50, position 50 becomes 50 x 50
    // / 100 = 25, and scrollBy is 25 - 50 = -25. An old range of 0 must give position 0, since
    // there is no share to compute.
    struct Case {
        int contentHeight, cy, range, position;
        ScrollMath::ResizeResult expected;
    } cases[] = {
        {430, 500, 0, 0, {0, 0, 0, false}},       // taller than the content: no bar
        {430, 430, 0, 0, {0, 0, 0, false}},       // exactly as high: no bar either
        {430, 330, 0, 0, {100, 0, 0, true}},      // range = H - cy
        {430, 380, 100, 50, {50, 25, -25, true}}, // position x new range / old range
        {430, 330, 50, 25, {100, 50, 25, true}},  // and back
        {430, 500, 100, 50, {0, 0, -50, false}},  // back to the top when the bar goes
        {430, 330, 100, 0, {100, 0, 0, true}},    // at the top nothing scrolls
    };
    for (const Case& c : cases) {
        ScrollMath::ResizeResult r = ScrollMath::Resize(c.contentHeight, c.cy, c.range, c.position);
        // std::tie binds references, so both sides must be named objects; it compares the four
        // fields in one expectation, and the streamed input tells which row failed.
        EXPECT_EQ(std::tie(r.range, r.position, r.scrollBy, r.showBar),
                  std::tie(c.expected.range, c.expected.position, c.expected.scrollBy, c.expected.showBar))
            << "cy " << c.cy << " range " << c.range << " position " << c.position;
    }
}

TEST(PageScrolling, StepsWheelNotchesAndClampingFollowTheScrollBarCodes) {
    using namespace ScrollMath;
    // The thumb value counts for tracking alone: a drag to 80 from position 50 gives 30.
    // SB_THUMBPOSITION and SB_ENDSCROLL give 0 with the same input, so the end of a drag adds
    // nothing to what tracking has already scrolled. Lines move by 4 and pages by 16.
    struct Step {
        int code, thumb, position, delta;
    } steps[] = {
        {SB_LINEUP, 0, 50, -4},    {SB_LINEDOWN, 0, 50, 4},     {SB_PAGEUP, 0, 50, -16},
        {SB_PAGEDOWN, 0, 50, 16},  {SB_THUMBTRACK, 80, 50, 30}, {SB_THUMBPOSITION, 80, 50, 0},
        {SB_ENDSCROLL, 80, 50, 0},
    };
    for (const Step& s : steps)
        EXPECT_EQ(StepDelta(s.code, s.thumb, s.position), s.delta) << "code " << s.code;
    // The scroll is a tenth of the wheel delta with its sign turned, cut toward zero: one notch of
    // 120 gives -12, 119 gives -11, and -5 is too small to move anything.
    struct Wheel {
        int delta, scroll;
    } wheels[] = {{120, -12}, {-120, 12}, {240, -24}, {119, -11}, {-5, 0}};
    for (const Wheel& w : wheels)
        EXPECT_EQ(WheelDelta(w.delta), w.scroll) << w.delta;
    // Clamp returns the part of the step that fits into 0..range and not the new position. From 90
    // in a range of 100 a step of 16 is cut to 10; from 4 a step of -16 is cut to -4; at either
    // end nothing is left and the result is 0.
    struct Clamped {
        int position, range, delta, done;
    } clamps[] = {{90, 100, 16, 10}, {100, 100, 12, 0}, {4, 100, -16, -4}, {0, 100, -4, 0}, {50, 100, 4, 4}};
    for (const Clamped& c : clamps)
        EXPECT_EQ(Clamp(c.position, c.range, c.delta), c.done) << c.position << " " << c.delta;
}

TEST(PageScrolling, TheBarIsPlacedByTheLayoutOfItsPage) {
    // Both bars are 15 wide. Layout A puts its bar at the right edge, 600 - 15 = 585, from 50 down
    // to the bottom, 400 - 50 = 350 high. Layout B leaves 5 pixels on the right, 10 above and 20
    // below: 580 across and 400 - 30 = 370 high.
    EXPECT_EQ(ScrollMath::BarRect(ScrollMath::Layout::A, 600, 400), QRect(585, 50, 15, 350));
    EXPECT_EQ(ScrollMath::BarRect(ScrollMath::Layout::B, 600, 400), QRect(580, 10, 15, 370));
}

// ---- tab row ------------------------------------------------------------------------

// Left, top, right and bottom edges as the tab row's drawing names them (right and
// bottom exclusive).
std::tuple<int, int, int, int> Edges(QRect r) {
    // QRect's own right() and bottom() are inclusive, one less than the edges wanted here, so the
    // edge is the origin plus the size: a rectangle at 40 with width 80 gives 120, where right()
    // gives 119.
    return {r.left(), r.top(), r.left() + r.width(), r.top() + r.height()};
}

TEST(TabRow, BodiesAndTextsSitWhereTheirItemRectanglesPutThem) {
    // This constructor takes the inclusive lower right corner, so the corner (119, 21) makes the
    // item 80 wide and 20 high.
    QRect item(QPoint(40, 2), QPoint(119, 21)); // edges 40, 2, 120, 22
    // The body of a normal tab is inset by 5 at both sides and hangs 12 below its item, which
    // gives the edges 45, 6, 115 and 34.
    EXPECT_EQ(Edges(TabGeometry::BodyRect(TabGeometry::NormalItemRect(item), false)),
              std::make_tuple(40 + 5, 2 + 4, 120 - 5, 22 + 12));
    EXPECT_EQ(TabGeometry::TextOrigin(TabGeometry::NormalItemRect(item), false), QPoint(40 + 2, 2 + 5));
    // The selected tab is inset by 3 instead of 5 and hangs 14 below the item: edges 43, 6, 117
    // and 36, so it reaches 2 pixels further to the left, to the right and down than a normal
    // body. Its text starts at 38, left of the item itself, 4 pixels before the normal text.
    QRect selected = TabGeometry::SelectedItemRect(item, false, true);
    EXPECT_EQ(Edges(TabGeometry::BodyRect(selected, true)), std::make_tuple(40 + 3, 2 + 4, 120 - 3, 22 + 14));
    EXPECT_EQ(TabGeometry::TextOrigin(selected, true), QPoint(40 - 2, 2 + 5));
    // The first visible tab keeps its left edge; the last one its right edge.
    EXPECT_EQ(Edges(TabGeometry::SelectedItemRect(item, true, false)), std::make_tuple(40, 0, 120, 22));
    EXPECT_EQ(TabGeometry::BandHeight(20), 24);
}

// ---- macro masks, filter comparisons, date texts ------------------------------------

TEST(MacroMask, ATextOfZerosAndOnesIsReadAsABinaryNumber) {
    // The last digit read stands for macro 1, the one before it for macro 2, and so on:
    // "101111000" is 256 + 64 + 32 + 16 + 8 = 376. Reading stops at the first character that is
    // neither 0 nor 1 and keeps what came before, so "11x11" gives 3, and an empty text or a
    // leading "2" gives 0 and no error.
    struct Case {
        const wchar_t* text;
        unsigned mask;
    } cases[] = {
        {L"101111000", 376u},   // macros 4, 5, 6, 7 and 9
        {L"111111111", 0x1FFu}, // macros 1 to 9
        {L"1101111111", 0x37Fu},
        {L"1101011111", 0x35Fu}, // 1, 2, 3, 4, 5, 7, 9, 10
        {L"", 0u},
        {L"0", 0u},
        {L"11x11", 3u}, // up to the first other character
        {L"2", 0u},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ParseMacroMask(c.text), c.mask) << platform::ToUtf8(c.text);
}

TEST(FilterComparisons, MasksMatchTheWholeTextWithAsciiLettersFolded) {
    // A mask must cover the text from its first to its last character, which is why "*.exe"
    // refuses "setup.exe.txt". A star takes any number of characters, none included: in "s*p*.exe"
    // the first star takes "etu" and the second nothing. A question mark needs exactly one
    // character, so "?" does not match an empty text.
    struct Case {
        const wchar_t* mask;
        const wchar_t* text;
        bool match;
    } cases[] = {
        {L"*", L"anything at all", true},
        {L"*", L"", true},
        {L"", L"", true},
        {L"", L"a", false},
        {L"a?c", L"ABC", true},
        {L"a?c", L"abcd", false},
        {L"*.exe", L"setup.EXE", true},
        {L"*.exe", L"setup.exe.txt", false},
        {L"s*p*.exe", L"setup.exe", true},
        {L"*a*b", L"xaxxab", true},
        {L"*a*b", L"xaxxa", false},
        {L"ab**", L"ab", true},
        {L"\u00e9t\u00e9", L"\u00c9T\u00c9", false}, // only a-z fold
        {L"?", L"", false},
        {L"report*2008", L"Report for 2008", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MatchMask(c.mask, c.text), c.match)
            << platform::ToUtf8(c.mask) << " / " << platform::ToUtf8(c.text);
}

TEST(FilterComparisons, DatesCompareByInstantAndTextsThatAreNoDatesCannotBeCompared) {
    // The result is a code and not a sign: 0 for the same instant, 1 when the first date is
    // earlier, 2 when it is later, -1 when either text is no date. The row with 1:00:00 PM against
    // 12:59:59 PM would come out the other way if the hours were compared without regard to the
    // twelve-hour clock.
    struct Case {
        const wchar_t* first;
        const wchar_t* second;
        int result;
    } cases[] = {
        {L"1/1/2008 12:00:00 PM", L"2008-01-01 12:00", 0}, // one instant, two forms
        {L"1/1/2008", L"1/2/2008", 1},
        {L"1/2/2008", L"1/1/2008", 2},
        {L"1/1/2008 1:00:00 PM", L"1/1/2008 12:59:59 PM", 2},
        {L"not a date", L"1/1/2008", -1},
        {L"1/1/2008", L"", -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CompareDateValues(c.first, c.second), c.result)
            << platform::ToUtf8(c.first) << " / " << platform::ToUtf8(c.second);
}

TEST(FilterComparisons, StoredDateNumbersBecomeDateTexts) {
    // The whole part counts days and the fraction is the share of a day, so .5 is noon, and a
    // number without a fraction shows no time. In the last row "39448.25.9" is read as 39448.259:
    // 0.259 x 86400 = 22377.6 seconds, which rounds to 6:12:58.
    struct Case {
        const wchar_t* number;
        const wchar_t* text;
    } cases[] = {
        {L"39448.5", L"1/1/2008 12:00:00 PM"},
        {L"39448,5", L"1/1/2008 12:00:00 PM"}, // any separator stands for the decimal one
        {L"39448", L"1/1/2008"},
        {L"39448.25.9", L"1/1/2008 6:12:58 AM"}, // later separators are dropped, their digits kept
    };
    for (const Case& c : cases)
        EXPECT_EQ(FormatDateValue(c.number), c.text) << platform::ToUtf8(c.number);
}

// ---- the tab row's scroll arrows ---------------------------------------------------

TEST(ScrollArrows, InitNormalisesTheRangeAndGreysTheArrowAtTheEnd) {
    // endReached is 2 at the lower end, 1 at the upper end and 0 between them; DisabledArrow turns
    // that into 0 for the first arrow, 1 for the second and -1 for none. A vertical control and a
    // reversed range each turn the mapping round: at the upper end the plain horizontal row greys
    // arrow 1, those two rows grey arrow 0.
    struct Case {
        bool wrap, horizontal;
        int lower, upper, position;
        bool customDraw, reversed;
        int endReached, disabled;
    } cases[] = {
        {false, true, 0, 3, 0, true, false, 2, 0},  // first position: left arrow greyed
        {false, true, 0, 3, 3, true, false, 1, 1},  // last: right arrow
        {false, true, 0, 3, 1, true, false, 0, -1}, // in between: none
        {false, true, 0, 3, 9, true, false, 2, 0},  // outside the range: the lower end
        {false, false, 0, 3, 3, true, false, 1, 0}, // vertical: the upper end greys the first
        {false, true, 3, 0, 3, true, true, 1, 0},   // upside down: swapped, and so is the arrow
        {true, true, 0, 3, 0, false, true, 0, -1},  // wrapping: the plain look
    };
    for (const Case& c : cases) {
        SpinState s;
        s.Init(c.wrap, c.horizontal, c.lower, c.upper, c.position);
        EXPECT_EQ(std::tie(s.customDraw, s.reversed, s.endReached),
                  std::tie(c.customDraw, c.reversed, c.endReached))
            << c.lower << ".." << c.upper << " at " << c.position;
        EXPECT_EQ(s.DisabledArrow(), c.disabled) << c.lower << ".." << c.upper << " at " << c.position;
    }
}

TEST(ScrollArrows, StepsAreClampedAndAStepThatChangesNothingIsRefused) {
    // The rows run in order on one state, but each hands in the current position itself: in the
    // last one the state still holds 0 and is told 2. DeltaPos returns 0 for an accepted step and
    // 1 for a refused one. From 1, a step of 5 would reach 6 and is cut to the upper end 3, still
    // a move; from 3, a step of 1 is cut to nothing and refused.
    struct Step {
        int position, delta;
        int result, newPosition, endReached;
        bool pressed;
    } steps[] = {
        {0, 1, 0, 1, 0, true},   // one to the right: shown pressed
        {1, 5, 0, 3, 1, false},  // past the end: clamped, the end is never shown pressed
        {3, 1, 1, 3, 1, false},  // at the end: refused
        {3, -9, 0, 0, 2, false}, // back to the start
        {2, 0, 0, 2, 0, false},  // told a new position without a step: not pressed
    };
    SpinState s;
    s.Init(false, true, 0, 3, 0);
    for (const Step& step : steps) {
        // Cleared before the call so that the check sees what this step set and not what an
        // earlier row left behind.
        s.pressedPending = false;
        EXPECT_EQ(s.DeltaPos(step.position, step.delta), step.result) << step.position << "+" << step.delta;
        EXPECT_EQ(std::tie(s.position, s.endReached, s.pressedPending),
                  std::tie(step.newPosition, step.endReached, step.pressed))
            << step.position << "+" << step.delta;
    }
    SpinState single; // a range of one position never moves
    single.Init(false, true, 0, 0, 0);
    EXPECT_EQ(single.DeltaPos(0, 1), 1);
    EXPECT_EQ(single.DeltaPos(0, -1), 1);
}

// ---- image buttons ----------------------------------------------------------------------

TEST(ImageButtons, TheStateFollowsDisabledPressedHotAndDefaultInThatOrder) {
    // Each row drops the flag that decided the row before and leaves the weaker ones set, so the
    // five rows together prove the whole order and not just single states.
    struct Case {
        bool disabled, pressed, hot, defaulted;
        int state;
    } cases[] = {
        {true, true, true, true, PBS_DISABLED},   {false, true, true, true, PBS_PRESSED},
        {false, false, true, true, PBS_HOT},      {false, false, false, true, PBS_DEFAULTED},
        {false, false, false, false, PBS_NORMAL},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ButtonDrawing::PushButtonState(c.disabled, c.pressed, c.hot, c.defaulted), c.state);
}

TEST(ImageButtons, TheImageIsPlacedByTheAlignmentStyleWithinTheContent) {
    // An image larger than the content counts as the content's size while it is aligned, which
    // keeps the offset from going negative: 16 x 16 is treated as 16 x 14, giving (20 - 16) / 2 =
    // 2 across and 0 down. With 10 x 8 the offsets are (20 - 10) / 2 = 5 and (14 - 8) / 2 = 3.
    QRect content(4, 3, 20, 14); // edges 4..24, 3..17
    struct Case {
        QSize image;
        unsigned style;
        QPoint at;
    } cases[] = {
        {QSize(16, 16), BS_ICON, QPoint(4 + 2, 3 + 0)},           // centred; height cut to 14 first
        {QSize(10, 8), BS_ICON, QPoint(4 + 5, 3 + 3)},            // centred both ways
        {QSize(10, 8), BS_ICON | BS_LEFT | BS_TOP, QPoint(4, 3)}, //
        {QSize(10, 8), BS_ICON | BS_RIGHT | BS_BOTTOM, QPoint(24 - 10, 17 - 8)},
        {QSize(30, 8), BS_ICON | BS_RIGHT, QPoint(4, 3 + 3)}, // wider than the content: left
    };
    for (const Case& c : cases) {
        QRect r = ButtonDrawing::ImagePlacement(content, c.image, c.style);
        EXPECT_EQ(r.topLeft(), c.at) << c.image.width() << "x" << c.image.height() << " style " << c.style;
        // The returned size is the image's own, even where a cut size was used for placing it. The
        // 16 x 16 image at (6, 3) therefore ends at 19, 2 pixels below the content's edge at 17.
        EXPECT_EQ(r.size(), c.image);
    }
}

TEST(ThemeAccess, WithoutTheVisualStylesLibraryEveryOperationGivesItsFallback) {
    CThemeLibrary& themes = CThemeLibrary::Instance();
    // The library object is shared by the whole process, so it has to be switched on again at the
    // end, or later tests would run without themes. The checks between are EXPECT ones because a
    // failed ASSERT would return before that last line.
    themes.SetLoaded(false);
    QRect content;
    EXPECT_EQ(themes.IsAppThemed(), FALSE);
    EXPECT_EQ(themes.IsThemeActive(), FALSE);
    EXPECT_EQ(themes.OpenThemeData(nullptr, L"BUTTON"), nullptr);
    EXPECT_EQ(themes.CloseThemeData(nullptr), E_FAIL);
    EXPECT_EQ(
        themes.GetThemeBackgroundContentRect(nullptr, BP_PUSHBUTTON, PBS_NORMAL, QRect(0, 0, 9, 9), &content),
        E_FAIL);
    // This call returns a colour and no HRESULT, so it has no way to report a failure; its
    // fallback is plain white.
    EXPECT_EQ(themes.GetThemeSysColor(nullptr, 5), QColor(255, 255, 255));
    themes.SetLoaded(true);
}

// ---- file dialogs ------------------------------------------------------------------------

TEST(FileDialogs, FilterStringsBecomeNameFiltersAndTheScriptedDialogAnswers) {
    // The input is a row of label and pattern pairs split by bars and closed by two bars. A pair
    // becomes the label followed by its patterns in brackets, with semicolons turned into blanks,
    // and pairs are joined by two semicolons. A label that already names its pattern, as in the
    // first row, therefore shows it twice.
    struct Case {
        const wchar_t* filter;
        const wchar_t* names;
    } cases[] = {
        {L"Rule files (*.rul)|*.rul|All files (*.*)|*.*||",
         L"Rule files (*.rul) (*.rul);;All files (*.*) (*.*)"},
        {L"Lists|*.lst;*.txt||", L"Lists (*.lst *.txt)"},
        {L"", L""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ConsolePanel::QtNameFilter(c.filter), c.names) << platform::ToUtf8(c.filter);
    // RunFileDialog is not handed this object; while it exists, its queued answers are used in
    // place of a real dialog. One answer is queued, so the first run returns that path and the
    // second, with nothing left, returns false. Both runs are recorded.
    ScriptedFileDialogs dialogs;
    dialogs.Answer({L"/tmp/a.rul"});
    std::vector<std::wstring> paths;
    ConsolePanel::FileDialogRequest request;
    request.defaultExtension = L"rul";
    EXPECT_TRUE(ConsolePanel::RunFileDialog(nullptr, request, paths));
    EXPECT_EQ(paths, std::vector<std::wstring>{L"/tmp/a.rul"});
    EXPECT_FALSE(ConsolePanel::RunFileDialog(nullptr, request, paths));
    // Asserted and not merely expected, because the next line reads the first element.
    ASSERT_EQ(dialogs.requests.size(), 2u);
    EXPECT_EQ(dialogs.requests[0].defaultExtension, L"rul");
}

// ---- error boxes and the UI text file --------------------------------------------

TEST(ErrorBoxes, TheTextIsTheMessageTheCodeInUpperCaseHexAndTheDescription) {
    // The code is printed without leading zeros, so 1 shows as 0x1. The line break, the colon and
    // the blank stay even when the message or the description is empty.
    struct Case {
        const wchar_t* message;
        HRESULT hr;
        const wchar_t* description;
        const wchar_t* expected;
    } cases[] = {
        {L"Unable to load disclaimers", E_ACCESSDENIED, L"Access is denied.",
         L"Unable to load disclaimers\r\n0x80070005: Access is denied."},
        {L"Saving failed", static_cast<HRESULT>(0x800106BA), L"", L"Saving failed\r\n0x800106BA: "},
        {L"", static_cast<HRESULT>(0x1), L"x", L"\r\n0x1: x"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FormatErrorBoxText(c.message, c.hr, c.description), c.expected);
}

// Gives the tests a folder with two UI text files in it. A test names a module in that folder with
// SetModuleFile and calls InitInstance, which points the shared CIniText at the file that goes
// with the module; ReadIniText is the second reader and works from the module path alone.
class UiTextFile : public ::testing::Test {
protected:
    void SetUp() override {
        // The slash belongs to the value, because file and module names are appended straight to
        // it.
        folder_ = machine_.path("console") + "/";
        std::string long5000(5000, 'x');
        // The odd spacing, the quotes and the indented key are the data under test, and the text
        // of 5000 characters is longer than either reader returns.
        Write("ConsolePanel.ini",
              "[PP_Test]\r\nPlain=Save\r\nQuoted=\"  spaced  \"\r\n  MixedCase = value  \r\n"
              "Long=" +
                  long5000 + "\r\n[ShowErrorMsg]\r\nTitle=Error\r\n");
        Write("Renamed.ini", "[PP_Test]\r\nPlain=From the renamed module\r\n");
    }
    void TearDown() override {
        // The module path and the CIniText instance both outlive the test. Without the reset,
        // later tests would look for their texts in this test's folder.
        SetModuleFile(L"");
        CIniText::Instance() = CIniText();
    }
    void Write(const std::string& name, const std::string& text) {
        // mkdir -p also succeeds when the folder is there already, so Write can be called once per
        // file. The stream is binary so that the CR LF pairs reach the file as written.
        std::string command = "mkdir -p " + folder_;
        ASSERT_EQ(std::system(command.c_str()), 0);
        std::ofstream(folder_ + name, std::ios::binary) << text;
    }
    std::wstring Folder() const { return platform::FromUtf8(folder_); }

    testsupport::TestMachine machine_;
    std::string folder_;
};

TEST_F(UiTextFile, BothReadersFollowThePrivateProfileRules) {
    SetModuleFile(Folder() + L"ConsolePanel.so");
    CConsolePanelApp::InitInstance();
    CIniText& ini = CIniText::Instance();
    // The section is [PP_Test] in the file, so the lower case here checks that section names, like
    // key names, match in any letter case. An unquoted value loses the blanks around it, a quoted
    // one loses its quotes but keeps the blanks inside. A missing key and a missing section give
    // the same text, so a caller cannot tell them apart.
    ini.SetSection(L"pp_test");
    struct Case {
        const wchar_t* key;
        const wchar_t* expected;
    } cases[] = {
        {L"Plain", L"Save"},
        {L"PLAIN", L"Save"},
        {L"Quoted", L"  spaced  "},
        {L"mixedcase", L"value"},
        {L"Missing", L".ini file ERROR"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ini.GetText(c.key), c.expected) << platform::ToUtf8(c.key);
        EXPECT_EQ(ReadIniText(L"PP_Test", c.key), c.expected) << platform::ToUtf8(c.key);
    }
    EXPECT_EQ(ReadIniText(L"NoSuchSection", L"Plain"), L".ini file ERROR");
}

TEST_F(UiTextFile, LongTextsAreCutToTheReadersBuffers) {
    SetModuleFile(Folder() + L"ConsolePanel.so");
    CConsolePanelApp::InitInstance();
    CIniText::Instance().SetSection(L"PP_Test");
    // The stored text has 5000 characters. CIniText returns the first 4095 and ReadIniText the
    // first 998, without an error, so a text that both readers use has to fit into 998.
    EXPECT_EQ(CIniText::Instance().GetText(L"Long").size(), 4095u);
    EXPECT_EQ(ReadIniText(L"PP_Test", L"Long").size(), 998u);
}

TEST_F(UiTextFile, ARenamedModuleReadsItsOwnFileWhileErrorTextsStayWithConsolePanelIni) {
    SetModuleFile(Folder() + L"Renamed.so");
    CConsolePanelApp::InitInstance();
    // InitInstance takes the file name from the module, so Renamed.so reads Renamed.ini beside it.
    // ReadIniText uses only the folder of the module and looks for ConsolePanel.ini there, which
    // is why one key gives two texts below.
    EXPECT_EQ(CIniText::Instance().GetProfileFile(), Folder() + L"Renamed.ini");
    CIniText::Instance().SetSection(L"PP_Test");
    EXPECT_EQ(CIniText::Instance().GetText(L"Plain"), L"From the renamed module");
    EXPECT_EQ(ReadIniText(L"PP_Test", L"Plain"), L"Save");
}

TEST_F(UiTextFile, AMissingFileGivesTheDefaultText) {
    // No folder of this name is created, so both readers open a file that does not exist; they
    // must answer with the default text and not fail.
    SetModuleFile(Folder() + L"elsewhere/ConsolePanel.so");
    CConsolePanelApp::InitInstance();
    CIniText::Instance().SetSection(L"PP_Test");
    EXPECT_EQ(CIniText::Instance().GetText(L"Plain"), L".ini file ERROR");
    EXPECT_EQ(ReadIniText(L"PP_Test", L"Plain"), L".ini file ERROR");
}

TEST(InstalledUiText, EveryKeyTheFrameworkReadsIsInTheInstalledFile) {
    // This list is kept by hand: a key that a page starts to read has to be added here too, or its
    // absence from the installed file is noticed only as the error text on the screen. It is an
    // array of pairs and not a map, so a section may stand in it more than once.
    SetModuleFile(platform::FromUtf8(testsupport::BinPath("ConsolePanel.so")));
    const std::pair<const wchar_t*, std::vector<const wchar_t*>> keys[] = {
        {L"Sheets",
         {L"Exchange",
          L"Server",
          L"Profiles",
          L"Profile",
          L"Groups",
          L"Filtering",
          L"Disclaimers",
          L"Notifications",
          L"Scanning",
          L"Quarantine",
          L"Statistics",
          L"Spam",
          L"Settings",
          L"Version",
          L"Mail",
          L"EventLog",
          L"NotificationSpam",
          L"NotificationFiltered",
          L"NotificationSuspicious",
          L"NotificationBadObject",
          L"Reports",
          L"CuredMails",
          L"NotCuredMails",
          L"Group"}},
        {L"ShowErrorMsg", {L"Title"}},
        {L"ShowErrorSetup", {L"Text"}},
        {L"ShowErrorOnInitDialog", {L"Text"}},
        {L"ShowErrorOnSize", {L"Text"}},
        {L"ShowErrorOnSave", {L"Text"}},
        {L"ShowErrorOnBnClicked", {L"Text"}},
        {L"ShowErrorOnKillActive", {L"Text"}},
        {L"ShowErrorOnNodeSwitched", {L"Text"}},
        {L"ShowErrorOnCreate", {L"Text"}},
        {L"MessageBoxReports",
         {L"KillFocusNode", L"KillFocusNodeTitle", L"GroupExistsText", L"GroupExistsTitle"}},
        {L"PP_Disclaimers", {L"CheckEnabled", L"TextParameters", L"TextHTML", L"TextPlain", L"ButtonSave"}},
        {L"PP_StatisticsSt", {L"PageCaption"}},
        {L"PP_Incidents", {L"PageCaption", L"TextFilter", L"Equal", L"Smaller", L"Bigger", L"Mask"}},
        {L"PP_NotificationProtocol", {L"NotifProtocolTabName", L"ServiceAccountTabName", L"SpamBWLTabName"}},
        {L"PP_Mails_Common", {L"PageCaptionAdm", L"PageCaptionSender", L"PageCaptionRecipient"}},
        {L"PP_Mails_Common",
         {L"SendTextAdm", L"SendTextSender", L"SendTextRecipient", L"SettingsCapAdm", L"SettingsCapSender",
          L"SettingsCapRecipient", L"RecipientsNameOfSender", L"RecipientsNameOfReceiver", L"Header", L"Body",
          L"Recipients", L"ButtonAdd", L"ButtonSave"}},
        {L"PP_EventLog",
         {L"SplitterCured", L"SplitterNotCured", L"SplitterSpam", L"SplitterFiltered", L"SplitterSuspicious",
          L"SplitterBadObject", L"On", L"Body", L"Add", L"Save"}},
        {L"PP_ServiceAccount",
         {L"CaptionUser", L"CaptionPassword", L"ButtonSave", L"BadPasswordOrName", L"Kyrix",
          L"PasswordUnchanged"}},
        {L"PP_Banner", {L"Go"}},
        {L"PP_NotificationProtocol",
         {L"GroupCurrentProtocol",
          L"GroupMAPISettings",
          L"GroupSMTPSettings",
          L"GroupHTTPSettings",
          L"GroupTest",
          L"RadioMAPI",
          L"RadioSMTP",
          L"RadioHTTP",
          L"CaptionMailBox",
          L"CaptionPassword",
          L"CaptionServer",
          L"CaptionPort",
          L"CaptionServiceUrl",
          L"CaptionVersion",
          L"CaptionTo",
          L"CaptionSubject",
          L"CaptionMessage",
          L"CaptionAttach",
          L"ButtonSendTestMessage",
          L"ButtonSave",
          L"ExchangeVersion2007",
          L"ExchangeVersion2010"}},
        {L"AboutBox", {L"Caption", L"NameAndVersion", L"Text"}},
    };
    for (const auto& [section, names] : keys)
        for (const wchar_t* key : names)
            EXPECT_NE(ReadIniText(section, key), L".ini file ERROR")
                << platform::ToUtf8(section) << "/" << platform::ToUtf8(key);
    // There is no UiTextFile fixture around this test, so it clears the module path itself.
    SetModuleFile(L"");
}

// ---- server link ----------------------------------------------------------------------

class ServerLink : public ::testing::Test {
protected:
    // Create hands out a fake with one reference, which belongs to the test until TearDown.
    void SetUp() override {
        first_ = FakeAdminLink::Create();
        second_ = FakeAdminLink::Create();
    }
    void TearDown() override {
        // The link has to let go before the counts are read. A count of 1 is then the test's own
        // reference, so every test of this fixture also checks that the link gives back just what
        // it took, including after a Setup that threw.
        link_.ReleaseInterfaces();
        EXPECT_EQ(first_->References(), 1u);
        EXPECT_EQ(second_->References(), 1u);
        first_->Release();
        second_->Release();
    }

    FakeAdminLink* first_;
    FakeAdminLink* second_;
    RecordingConsole console_;
    RecordingNode node_;
    RecordingNode otherNode_;
    // Declared after the console and the nodes, so it is destroyed before the objects it points
    // to.
    CServerLinkImpl link_;
};

TEST_F(ServerLink, ASetupWithAServerTakesItsInterfacesProfileKeyAndGroup) {
    // The fake implements two interfaces, so the cast chooses one of them for the conversion to
    // IUnknown. Setup finds the other by itself, as GetStatistics shows.
    link_.Setup(static_cast<IKRXExchAdminLink*>(first_), L"mail1", L"Default", L"Sales", &console_, &node_);
    EXPECT_EQ(link_.GetClient(), static_cast<IKRXExchAdminLink*>(first_));
    EXPECT_EQ(link_.GetStatistics(), static_cast<IKRXExchAdminLinkStatistics*>(first_));
    // The key is the product root, a dollar sign and the profile name; GetProductRoot gives the
    // part before the dollar sign.
    EXPECT_EQ(link_.GetProfileKey(), L"SOFTWARE\\Norvane\\Kyrix for Exchange$Default");
    EXPECT_EQ(link_.GetProductRoot(), L"SOFTWARE\\Norvane\\Kyrix for Exchange");
    EXPECT_EQ(link_.GetGroupName(), L"Sales");
    EXPECT_EQ(link_.GetConsole(), static_cast<IConsole2*>(&console_));
    EXPECT_EQ(link_.GetNode(), &node_);
    EXPECT_EQ(CServerLinkImpl::MakeProfileKey(L"Night"), L"SOFTWARE\\Norvane\\Kyrix for Exchange$Night");
}

TEST_F(ServerLink, ASetupWithoutHostOrConnectionKeepsTheServerAndRefreshesNodeAndConsole) {
    link_.Setup(static_cast<IKRXExchAdminLink*>(first_), L"mail1", L"Day", L"Sales", &console_, &node_);
    struct Case {
        // Server, profile and group are taken over only when both a connection and a host come in.
        // With one of them missing the link stays on mail1 with Day and Sales, yet still moves to
        // the new node.
        IUnknown* connection;
        const wchar_t* host;
    } cases[] = {{static_cast<IKRXExchAdminLink*>(second_), L""}, {nullptr, L"mail2"}, {nullptr, L""}};
    for (const Case& c : cases) {
        link_.Setup(c.connection, c.host, L"Night", L"Other", &console_, &otherNode_);
        EXPECT_EQ(link_.GetClient(), static_cast<IKRXExchAdminLink*>(first_));
        EXPECT_EQ(link_.GetProfileKey(), CServerLinkImpl::MakeProfileKey(L"Day"));
        EXPECT_EQ(link_.GetGroupName(), L"Sales");
        EXPECT_EQ(link_.GetNode(), &otherNode_);
    }
    link_.Setup(nullptr, L"", L"", L"", &console_, nullptr);
    EXPECT_EQ(link_.GetNode(), &otherNode_); // a null node leaves the node
}

TEST_F(ServerLink, AConnectionWithoutStatisticsFailsAndLeavesThePreviousServer) {
    link_.Setup(static_cast<IKRXExchAdminLink*>(first_), L"mail1", L"Day", L"Sales", &console_, &node_);
    // A fake created with false does not offer the statistics interface, so Setup throws
    // E_NOINTERFACE. The old server must then remain whole: an old client beside the new profile
    // key would read and write the wrong profile.
    FakeAdminLink* partial = FakeAdminLink::Create(false);
    try {
        link_.Setup(static_cast<IKRXExchAdminLink*>(partial), L"mail2", L"Night", L"Other", &console_,
                    &node_);
        ADD_FAILURE() << "no error";
    } catch (const HRXEx& error) {
        EXPECT_EQ(error.GetHr(), E_NOINTERFACE);
    }
    EXPECT_EQ(link_.GetClient(), static_cast<IKRXExchAdminLink*>(first_));
    EXPECT_EQ(link_.GetStatistics(), static_cast<IKRXExchAdminLinkStatistics*>(first_));
    EXPECT_EQ(link_.GetProfileKey(), CServerLinkImpl::MakeProfileKey(L"Day"));
    EXPECT_EQ(link_.GetGroupName(), L"Sales");
    // Back at the test's own reference: whatever Setup had obtained from this server before it
    // failed was given back.
    EXPECT_EQ(partial->References(), 1u);
    partial->Release();
}

TEST_F(ServerLink, AConsoleWithoutIConsole2Fails) {
    // Created with false, this console does not offer IConsole2, which the link needs. Setup must
    // throw and leave no console behind.
    RecordingConsole plain(false);
    EXPECT_THROW(link_.Setup(static_cast<IKRXExchAdminLink*>(first_), L"mail1", L"Day", L"", &plain, &node_),
                 HRXEx);
    EXPECT_EQ(link_.GetConsole(), nullptr);
}

TEST_F(ServerLink, ASecondServerReplacesTheFirstAndReleasingTwiceReleasesOnce) {
    link_.Setup(static_cast<IKRXExchAdminLink*>(first_), L"mail1", L"Day", L"", &console_, &node_);
    link_.Setup(static_cast<IKRXExchAdminLink*>(second_), L"mail2", L"Night", L"", &console_, &node_);
    // Setting up the second server gives back both interfaces of the first. The 3 on the second
    // are the test's own reference, the client interface and the statistics interface.
    EXPECT_EQ(first_->References(), 1u);
    EXPECT_EQ(second_->References(), 3u);
    link_.ReleaseInterfaces();
    // The second call must find nothing left to release; otherwise the count would fall below the
    // test's own reference.
    link_.ReleaseInterfaces();
    EXPECT_EQ(second_->References(), 1u);
    EXPECT_EQ(link_.GetClient(), nullptr);
    EXPECT_EQ(console_.refs, 1u);
}

// ---- the fake server's rules ------------------------------------------------------

class FakeServer : public ::testing::Test {
protected:
    void SetUp() override {
        // Night gets a text but no Enabled value, so an Enabled read through Night can only have
        // come from Default.
        link_ = FakeAdminLink::Create();
        link_->SetDword(kDefault + L"\\Disclaimer", L"Enabled", 0);
        link_->SetText(kDefault + L"\\Disclaimer", L"Text", L"default text");
        link_->SetText(kRoot + L"\\Profiles\\Night\\Disclaimer", L"Text", L"night text");
    }
    void TearDown() override { link_->Release(); }

    // Does what a client does: packs the names into an array of BSTRs, calls GetSettings and
    // unpacks the returned array into a map. The map is emptied first, so a failed call cannot
    // leave the values of an earlier one, and the returned array is destroyed here whenever there
    // is one, whatever the result was.
    HRESULT Get(const std::wstring& key, std::vector<std::wstring> names, PropertyMap& out) {
        CVariantArray array;
        array.CreateArray(VT_BSTR, static_cast<ULONG>(names.size()), 0);
        for (size_t i = 0; i < names.size(); ++i)
            array.PutElement(static_cast<LONG>(i), CComVariant(names[i].c_str()));
        SAFEARRAY* values = nullptr;
        HRESULT hr = link_->GetSettings(CComBSTR(key.c_str()), array.GetArray(), &values);
        out.clear();
        if (SUCCEEDED(hr))
            ServiceUtils::SafeArrayPtr2Map(values, out);
        if (values)
            SafeArrayDestroy(values);
        return hr;
    }

    // kRoot must stay above kDefault, because members are initialised in the order of declaration
    // and kDefault is built from kRoot.
    const std::wstring kRoot = L"SOFTWARE\\Norvane\\Kyrix for Exchange";
    const std::wstring kDefault = kRoot + L"\\Profiles\\Default";
    FakeAdminLink* link_;
};

TEST_F(FakeServer, AProfileReadsItsOwnValuesAndFallsBackToDefault) {
    PropertyMap map;
    // The fallback works value by value and not profile by profile: in one call Text comes from
    // Night and Enabled from Default. Numbers come back as VT_I4.
    ASSERT_EQ(Get(kRoot + L"$Night", {L"Disclaimer\\Text", L"Disclaimer\\Enabled"}, map), S_OK);
    EXPECT_EQ(std::wstring(map[L"Disclaimer\\Text"].bstrVal), L"night text");
    EXPECT_EQ(map[L"Disclaimer\\Enabled"].vt, VT_I4);
    ASSERT_EQ(Get(kRoot + L"$Default", {L"Disclaimer\\Text"}, map), S_OK);
    EXPECT_EQ(std::wstring(map[L"Disclaimer\\Text"].bstrVal), L"default text");
}

TEST_F(FakeServer, OneUnreadableNameFailsTheWholeCallInTheClientsFailureForm) {
    PropertyMap map;
    // Missing exists neither in Night nor in Default. That one name fails the call although Text
    // could be read, so a caller gets all its values or none.
    EXPECT_EQ(Get(kRoot + L"$Night", {L"Disclaimer\\Text", L"Disclaimer\\Missing"}, map), E_INVALIDARG);
    link_->FailMethod(L"GetSettings", E_ACCESSDENIED);
    EXPECT_EQ(Get(kRoot + L"$Night", {L"Disclaimer\\Text"}, map), E_ACCESSDENIED);
    // Cleared first, so that the next result can come only from the unreachable state and not from
    // the forced failure.
    link_->ClearFailures();
    link_->SetUnreachable(true);
    EXPECT_EQ(Get(kRoot + L"$Night", {L"Disclaimer\\Text"}, map), static_cast<HRESULT>(0x800106BA));
}

TEST_F(FakeServer, SettingsAreWrittenToTheProfileAsDwordsAndTextsAndOtherTypesAreSkipped) {
    PropertyMap pairs;
    // The variant's type decides how a value is stored: a LONG as a number, a string as text. The
    // double is passed over without failing the call, so S_OK does not prove that each pair was
    // written.
    pairs[L"Disclaimer\\Enabled"] = CComVariant(static_cast<LONG>(1));
    pairs[L"Disclaimer\\Text"] = CComVariant(L"new");
    pairs[L"Disclaimer\\Ratio"] = CComVariant(0.5);
    CVariantArray array;
    ASSERT_EQ(
        link_->SetSettings(CComBSTR((kRoot + L"$Night").c_str()), ServiceUtils::Map2SafeArray(pairs, array)),
        S_OK);
    EXPECT_EQ(link_->GetDword(kRoot + L"\\Profiles\\Night\\Disclaimer", L"Enabled"), 1u);
    EXPECT_EQ(link_->GetText(kRoot + L"\\Profiles\\Night\\Disclaimer", L"Text"), L"new");
    EXPECT_FALSE(link_->HasValue(kRoot + L"\\Profiles\\Night\\Disclaimer", L"Ratio"));
    // A write goes to the named profile alone; falling back to Default is a rule for reading.
    EXPECT_EQ(link_->GetText(kDefault + L"\\Disclaimer", L"Text"), L"default text");
}

TEST_F(FakeServer, TheInstallationDataGivesTheDefaultProfileItsDisclaimer) {
    ASSERT_TRUE(link_->LoadInstallationData(testsupport::SourceDir()));
    PropertyMap map;
    // S_OK already proves that the three names can be read from the installation data, since one
    // missing value would fail the whole call.
    ASSERT_EQ(
        Get(kRoot + L"$Default", {L"Disclaimer\\Enabled", L"Disclaimer\\HTML", L"Disclaimer\\Text"}, map),
        S_OK);
    EXPECT_EQ(map.size(), 3u);
}

} // namespace

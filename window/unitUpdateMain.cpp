#include "window/unitUpdateMain.h"

#include <windows.h>

#include "engine/command_line.h"
#include "engine/replacement.h"
#include "engine/update_run.h"
#include "resources/texts.h"
#include "window/control_ids.h"

namespace {

namespace ids = ktupdate::control_ids;
namespace texts = ktupdate::texts;

// The window text is a fixed black, not the system's window-text colour: the form is always
// white, and under a dark high-contrast theme the system colour is white, which would make every
// line invisible.
constexpr COLORREF kWindowText = RGB(0, 0, 0);
constexpr COLORREF kGray = RGB(128, 128, 128);
constexpr COLORREF kWhite = RGB(255, 255, 255);

const forms::FontSettings kHeadlineFont{L"宋体", -27, kWindowText};
const forms::FontSettings kPathFont{L"宋体", -12, kGray};

// Its window class is how the tests and tools/demo find the window.
const forms::FormSettings kFormSettings{.windowClass = L"KTUpdateForm",
                                        .caption = texts::kTitle,
                                        .left = 689,
                                        .top = 371,
                                        .width = 548,
                                        .height = 163,
                                        .centreOnDesktop = true,
                                        .color = kWhite,
                                        .font = {L"宋体", -16, kWindowText}};

}  // namespace

TfrmKTUpdateMain::TfrmKTUpdateMain(forms::Application& application, ktupdate::FileSystem& files,
                                   ktupdate::MainProgram& program)
    : Form(application, kFormSettings),
      application_(application),
      files_(files),
      program_(program),
      Label1(*this, {83, 32, 135, 27, texts::kStarting, &kHeadlineFont, ids::kLabel1}),
      // The stored intervals are the form's own; FormShow and Timer1Timer set the ones that
      // count before switching each timer on: half a second before the first attempt, so that the
      // window with "KT升级中" is seen before the application minimises and the run blocks the
      // message loop, and 200 ms after a success, so that "完成" is seen before the window closes.
      Timer1(*this, 100, [this] { Timer1Timer(); }),
      Timer2(*this, 200, [this] { Timer2Timer(); }),
      btnUpdate(*this, {445, 44, 60, 29, texts::kRetry, nullptr, ids::kbtnUpdate},
                /*visible=*/false, forms::Button::Kind::kDefault),
      Label2(*this, {10, 8, 8, 16, L"", nullptr, ids::kLabel2}),
      lblmsg(*this, {243, 32, 14, 27, L"", &kHeadlineFont, ids::klblmsg}),
      lblfile1(*this, {8, 88, 6, 12, L"", &kPathFont, ids::klblfile1},
               forms::Label::Overflow::kPathEllipsis),
      lblfile2(*this, {8, 104, 6, 12, L"", &kPathFont, ids::klblfile2},
               forms::Label::Overflow::kPathEllipsis),
      frontKeeper_(*this) {
  onShow = [this] { FormShow(); };
  btnUpdate.onClick = [this] { btnUpdateClick(); };
}

bool TfrmKTUpdateMain::RunUpdate() {
  return ktupdate::RunUpdate(files_, program_, ::GetCommandLineW(), ArgCount, *this);
}

bool TfrmKTUpdateMain::ReplaceMainFile(const std::wstring& mainPath, const std::wstring& newPath) {
  return ktupdate::ReplaceMainFile(files_, mainPath, newPath, *this);
}

void TfrmKTUpdateMain::FormShow() {
  ArgCount = ktupdate::CountArguments(::GetCommandLineW());
  if (ArgCount < 2) {
    Label1.SetCaption(texts::kPleaseClose);
    return;
  }
  btnUpdate.Hide();
  Timer1.SetInterval(500);
  Timer1.SetEnabled(true);
}

void TfrmKTUpdateMain::Timer1Timer() {
  Timer1.SetEnabled(false);
  application_.Minimize();
  const FILETIME runStart = FrontKeeper::Now();
  const bool updated = RunUpdate();
  // Closed during the release wait: the program ends now, with nothing touched.
  if (application_.Terminated()) return;
  application_.Restore();
  if (updated) {
    Timer2.SetInterval(200);
    Timer2.SetEnabled(true);
    return;
  }
  btnUpdate.Show();
  btnUpdate.Enable();
  btnUpdate.Focus();
  Label1.SetCaption(texts::kFailed);
  ::ShowWindowAsync(application_.Handle(), SW_SHOW);
  ShowAndRaise();
  ::SetForegroundWindow(application_.Handle());
  // The run has just started the main program again, whose window comes up after this one.
  frontKeeper_.KeepFromProgramsStartedSince(runStart);
}

void TfrmKTUpdateMain::Timer2Timer() { Close(); }

void TfrmKTUpdateMain::btnUpdateClick() {
  btnUpdate.Disable();
  if (application_.AskYesNo(texts::kQuestion, texts::kQuestionCaption)) {
    const FILETIME runStart = FrontKeeper::Now();
    if (RunUpdate()) {
      Timer2.SetEnabled(true);
    } else {
      // Not brought forward again; but a window still in front stays there while the main
      // program, started again by the run, comes up.
      frontKeeper_.KeepFromProgramsStartedSince(runStart);
    }
  }
  // Enabled again, the button takes back the focus it lost when it was disabled.
  btnUpdate.Enable();
}

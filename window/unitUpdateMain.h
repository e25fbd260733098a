// The updater's single window: headline, status line, the two path lines, the retry button and
// the two timers that start the first attempt and close the window. It supplies the engine with
// the argument count and the status lines.
#pragma once

#include <cstdint>
#include <string>

#include "engine/file_system.h"
#include "engine/main_program.h"
#include "engine/status_lines.h"
#include "forms/application.h"
#include "forms/controls.h"
#include "forms/form.h"
#include "window/front_keeper.h"

class TfrmKTUpdateMain : public forms::Form, private ktupdate::StatusLines {
 public:
  // Every run works on `files` and `program`, which outlive the window.
  TfrmKTUpdateMain(forms::Application& application, ktupdate::FileSystem& files,
                   ktupdate::MainProgram& program);

  // One update attempt with the paths of the command line; true when the main file was replaced.
  bool RunUpdate();
  bool ReplaceMainFile(const std::wstring& mainPath, const std::wstring& newPath);

 private:
  void FormShow();
  void Timer1Timer();
  void Timer2Timer();
  void btnUpdateClick();

  void SetStatus(std::wstring_view text) override { lblmsg.SetCaption(text); }
  void SetMainPath(std::wstring_view text) override { lblfile1.SetCaption(text); }
  void SetNewPath(std::wstring_view text) override { lblfile2.SetCaption(text); }

  forms::Application& application_;
  ktupdate::FileSystem& files_;
  ktupdate::MainProgram& program_;
  forms::Label Label1;
  forms::Timer Timer1;
  forms::Timer Timer2;
  forms::Button btnUpdate;
  forms::Label Label2;
  forms::Label lblmsg;
  forms::Label lblfile1;
  forms::Label lblfile2;
  std::int32_t ArgCount = 0;
  FrontKeeper frontKeeper_;  // after the components: it takes a timer of the form
};

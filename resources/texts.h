// Every text the updater shows a person, in one place for whoever translates it: the window's
// caption and headlines, the retry button and its question, the status line's texts the engine
// writes, and the errors of the start-up. Portable (no Windows header): the engine, which builds
// natively too, takes its status texts from here as the window takes its own.
#pragma once

namespace ktupdate::texts {

// The window's caption and the application's title on its taskbar button.
inline constexpr wchar_t kTitle[] = L"KT升级程序";
// Label1's headlines.
inline constexpr wchar_t kStarting[] = L"KT升级中";
inline constexpr wchar_t kPleaseClose[] = L"KT升级程序，请关闭";
inline constexpr wchar_t kFailed[] = L"升级失败";
// The retry button and the question it asks.
inline constexpr wchar_t kRetry[] = L"重试";
inline constexpr wchar_t kQuestion[] = L"主程序正在运行中，退出主程序再重试？";
inline constexpr wchar_t kQuestionCaption[] = L"提示";
// The errors of the form layer, reported in a box with the title as caption.
inline constexpr wchar_t kNoWindow[] = L"无法创建程序窗口";
inline constexpr wchar_t kNoTimer[] = L"没有可用的系统定时器";

// The status line, as the run writes it (engine/update_run.cpp, engine/replacement.cpp).
inline constexpr wchar_t kWaitingForMain[] = L"等待主程序退出";  // the main file is in use
inline constexpr wchar_t kArchiveRefused[] = L"不支持zip文件";   // the new file is an archive
inline constexpr wchar_t kRenaming[] = L"重命名文件";            // the replacement begins
inline constexpr wchar_t kDone[] = L"完成";                      // the main file was replaced
inline constexpr wchar_t kNewFileMissing[] = L"文件不存在";      // no file at the new path
inline constexpr wchar_t kMainNotDeleted[] = L"删除主文件失败";  // the old main file stayed

// The status line when the rule refuses a file (engine/vendor_rule.cpp, RefusalText): all of them
// for a signed updater, "文件无效" for an unsigned one too.
inline constexpr wchar_t kSignatureRefused[] = L"签名不符";   // not the vendor's sole signature
inline constexpr wchar_t kNoVersionRecord[] = L"无版本信息";  // the file has no version record
inline constexpr wchar_t kOtherProduct[] = L"产品不符";       // another product's file
inline constexpr wchar_t kOlderVersion[] = L"版本过旧";       // older than the installed one
inline constexpr wchar_t kOtherProgram[] = L"程序不符";       // another program of the product
inline constexpr wchar_t kNoMainProgram[] = L"主程序不存在";  // no vendor's program to replace
inline constexpr wchar_t kNotWholeProgram[] = L"文件无效";    // not a whole program of its kind

}  // namespace ktupdate::texts

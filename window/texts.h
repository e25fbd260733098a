// Every text the updater's window and its start-up show, in one place. The engine's status
// lines are the engine's own (engine/).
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

}  // namespace ktupdate::texts

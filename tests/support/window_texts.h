// The texts the updater's window shows, as the tests expect them: a copy of the product's own
// (resources/texts.h), kept apart so that a changed text fails the tests instead of changing them.
#pragma once

#include <string>

namespace ktupdate::testing {

inline const std::wstring kTitle = L"KT升级程序";
inline const std::wstring kStarting = L"KT升级中";
inline const std::wstring kIdle = L"KT升级程序，请关闭";
inline const std::wstring kFailed = L"升级失败";
inline const std::wstring kRetry = L"重试";
inline const std::wstring kQuestion = L"主程序正在运行中，退出主程序再重试？";
inline const std::wstring kQuestionCaption = L"提示";

}  // namespace ktupdate::testing

# Sourced by every tool that starts Wine. Wine names the Unix file of each Windows path through
# the locale: without a UTF-8 one (LANG unset, C or POSIX, as on minimal machines and in
# containers such as debian:12) it cannot make a folder with Chinese characters in its name, and
# the tests' folders have them. Unless the locale in force already encodes UTF-8, this sets
# LC_ALL to a UTF-8 locale the system has (C.UTF-8 on Debian, which needs no locales package).
_utf8_locale() {
  local candidate
  case "$(locale charmap 2>/dev/null)" in UTF-8 | utf8) return 0 ;; esac
  for candidate in C.UTF-8 C.utf8 $(locale -a 2>/dev/null | grep -i -E '\.utf-?8$'); do
    if [ "$(LC_ALL=$candidate locale charmap 2>/dev/null)" = UTF-8 ]; then
      export LC_ALL=$candidate
      return 0
    fi
  done
  echo "$(basename "$0"): no UTF-8 locale on this system, which Wine needs for the tests'" \
       "Chinese folder names (Debian has C.UTF-8 in libc-bin)" >&2
  return 1
}
_utf8_locale

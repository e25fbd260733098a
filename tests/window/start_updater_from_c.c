/* The host's helper compiled as C, as a C host compiles it. */
#include "ktupdate/start_updater.h"

int QuoteArgumentsFromC(const wchar_t* mainPath, const wchar_t* newPath, wchar_t* buffer,
                        int capacity) {
  return KTUpdateQuoteArguments(mainPath, newPath, buffer, capacity);
}

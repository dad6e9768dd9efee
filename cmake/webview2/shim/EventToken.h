// WebView2.h includes "EventToken.h"; mingw-w64 carries it in lower case.
#pragma once
#include <eventtoken.h>

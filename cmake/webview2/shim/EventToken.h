// WebView2.h includes "EventToken.h"; mingw-w64 carries it in lower case. include_next skips this
// folder, so the shim also works where file names ignore case.
#pragma once
#include_next <eventtoken.h>

#include "desktop/window/page_host_win.h"

#include <shlwapi.h>

#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

#include "desktop/window/webview2/com_win.h"

namespace dovetun {

extern const char kWebViewBridgeScript[];  // bridge_script_win.js, embedded at build time

namespace {

// The page loads nothing from outside the executable. Inline styles stay allowed for the page's
// own drawing; inline script does not.
constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data:; object-src 'none'; base-uri 'none'";

constexpr UINT kAnswerMessage = WM_APP + 1;

// The script with the operations' names in place of its marker.
std::string bridgeScript(const PageBridge& bridge) {
  std::string script = kWebViewBridgeScript;
  constexpr std::string_view kMarker = "/*OPERATIONS*/[]";
  script.replace(script.find(kMarker), kMarker.size(),
                 nlohmann::json(bridge.OperationNames()).dump());
  return script;
}

// The path of a request on the page's origin, without query or fragment.
std::string pagePath(std::wstring_view uri) {
  uri.remove_prefix(std::wstring_view(kPageOrigin).size());
  uri = uri.substr(0, uri.find_first_of(L"?#"));
  return Narrow(uri);
}

HRESULT serveRequest(ICoreWebView2Environment* environment, const PageFiles& files,
                     ICoreWebView2WebResourceRequestedEventArgs* args) {
  ComRef<ICoreWebView2WebResourceRequest> request;
  HRESULT result = args->get_Request(request.Put());
  if (FAILED(result)) return result;
  LPWSTR rawUri = nullptr;
  result = request->get_Uri(&rawUri);
  if (FAILED(result)) return result;
  std::wstring uri = TakeCoText(rawUri);
  if (!IsOurPage(uri.c_str())) return S_OK;  // not ours: the request goes on unanswered by us

  auto found = files.find(pagePath(uri));
  ComRef<IStream> content;
  int status = 404;
  const wchar_t* reason = L"Not Found";
  std::string headers = "Content-Type: text/plain\r\n";
  if (found != files.end()) {
    const PageFile& file = found->second;
    content =
        ComRef<IStream>::Adopt(SHCreateMemStream(reinterpret_cast<const BYTE*>(file.content.data()),
                                                 static_cast<UINT>(file.content.size())));
    if (!content) return E_OUTOFMEMORY;
    status = 200;
    reason = L"OK";
    headers = "Content-Type: " + std::string(file.mimeType) +
              "\r\nContent-Security-Policy: " + kContentSecurityPolicy + "\r\n";
  }
  ComRef<ICoreWebView2WebResourceResponse> response;
  result = environment->CreateWebResourceResponse(content.get(), status, reason,
                                                  Widen(headers).c_str(), response.Put());
  if (FAILED(result)) return result;
  return args->put_Response(response.get());
}

// One page call in flight: taken on the window's thread, run on a worker, answered on the
// window's thread.
struct PendingCall {
  struct BridgeHost* host = nullptr;
  PageBridge::Json id;
  std::string operation;
  std::string argsJson;
  Result<PageBridge::Json> result = nullptr;
};

// What the bridge needs; lives as long as the view. Answers travel to the window's thread through
// a message-only window of its own.
struct BridgeHost {
  const PageBridge* bridge = nullptr;
  ComRef<ICoreWebView2> view;
  HWND answers = nullptr;
};

void postAnswer(BridgeHost& host, const PageBridge::Json& id,
                const Result<PageBridge::Json>& result) {
  PageBridge::Json answer;
  answer["id"] = id;
  if (result) {
    answer["result"] = *result;
  } else {
    answer["error"] = result.error().Text();
  }
  // Texts from the configuration file need not be valid UTF-8; never throw on them.
  std::string json = answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  HRESULT posted = host.view->PostWebMessageAsJson(Widen(json).c_str());
  if (FAILED(posted)) {
    std::fprintf(stderr, "%s\n",
                 HresultError("bridge: cannot answer the page", posted).Text().c_str());
  }
}

LRESULT CALLBACK answerWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message != kAnswerMessage) return DefWindowProcW(window, message, wParam, lParam);
  auto* call = reinterpret_cast<PendingCall*>(lParam);
  postAnswer(*call->host, call->id, call->result);
  delete call;
  return 0;
}

void CALLBACK runCall(PTP_CALLBACK_INSTANCE, void* data) {
  auto* call = static_cast<PendingCall*>(data);
  // Every promise settles: an operation that throws rejects its call instead of ending the
  // program on a worker thread.
  try {
    call->result = call->host->bridge->Call(call->operation, call->argsJson);
  } catch (const std::exception& exception) {
    call->result = Fail(call->operation + ": " + exception.what());
  }
  if (!PostMessageW(call->host->answers, kAnswerMessage, 0, reinterpret_cast<LPARAM>(call))) {
    delete call;  // the window is gone: nobody is left to answer
  }
}

HRESULT receiveCall(BridgeHost& host, ICoreWebView2WebMessageReceivedEventArgs* args) {
  LPWSTR rawSource = nullptr;
  if (FAILED(args->get_Source(&rawSource))) return S_OK;
  if (!IsOurPage(TakeCoText(rawSource).c_str())) {
    std::fprintf(stderr, "bridge: a message from another page was dropped\n");
    return S_OK;
  }
  LPWSTR rawText = nullptr;
  PageBridge::Json message;
  if (SUCCEEDED(args->TryGetWebMessageAsString(&rawText))) {
    message = PageBridge::Json::parse(Narrow(TakeCoText(rawText)), nullptr,
                                      /*allow_exceptions=*/false);
  }
  // Without an id the caller cannot be told; such a message is only dropped.
  if (!message.is_object() || !message.contains("id") || !message["id"].is_number_integer()) {
    std::fprintf(stderr, "bridge: a message without a call id was dropped\n");
    return S_OK;
  }
  if (!message.contains("op") || !message["op"].is_string()) {
    postAnswer(host, message["id"], Fail("bridge: malformed call"));
    return S_OK;
  }
  auto* call = new PendingCall;
  call->host = &host;
  call->id = message["id"];
  call->operation = message["op"].get<std::string>();
  call->argsJson = message.contains("args") ? message["args"].dump() : "null";
  if (!TrySubmitThreadpoolCallback(runCall, call, nullptr)) {
    postAnswer(host, call->id, Fail("bridge: cannot start the call"));
    delete call;
  }
  return S_OK;
}

HWND makeAnswerWindow() {
  static const wchar_t* kClassName = L"DovetunBridgeAnswers";
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = answerWindowProc;
  windowClass.hInstance = GetModuleHandleW(nullptr);
  windowClass.lpszClassName = kClassName;
  if (!RegisterClassExW(&windowClass) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    return nullptr;
  }
  return CreateWindowExW(0, kClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                         GetModuleHandleW(nullptr), nullptr);
}

}  // namespace

bool IsOurPage(const wchar_t* uri) {
  return uri != nullptr && std::wstring_view(uri).starts_with(kPageOrigin);
}

Result<> ServePageFiles(ICoreWebView2* view, ICoreWebView2Environment* environment,
                        const PageFiles& files) {
  std::wstring filter = std::wstring(kPageOrigin) + L"*";
  HRESULT result =
      view->AddWebResourceRequestedFilter(filter.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
  if (FAILED(result)) return Fail(HresultError("cannot serve the page", result));
  ComRef<ICoreWebView2Environment> keptEnvironment(environment);
  auto handler = MakeHandler<ICoreWebView2WebResourceRequestedEventHandler>(
      IID_ICoreWebView2WebResourceRequestedEventHandler,
      [keptEnvironment, &files](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
        return serveRequest(keptEnvironment.get(), files, args);
      });
  EventRegistrationToken token;
  result = view->add_WebResourceRequested(handler.get(), &token);
  if (FAILED(result)) return Fail(HresultError("cannot serve the page", result));
  return {};
}

Result<> KeepViewOnPage(ICoreWebView2* view) {
  auto navigation = MakeHandler<ICoreWebView2NavigationStartingEventHandler>(
      IID_ICoreWebView2NavigationStartingEventHandler,
      [](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
        LPWSTR uri = nullptr;
        HRESULT result = args->get_Uri(&uri);
        if (FAILED(result) || !IsOurPage(TakeCoText(uri).c_str())) args->put_Cancel(TRUE);
        return S_OK;
      });
  EventRegistrationToken token;
  HRESULT result = view->add_NavigationStarting(navigation.get(), &token);
  if (FAILED(result)) return Fail(HresultError("cannot watch the page's navigations", result));
  // Handled without a new window given: window.open returns null and nothing opens.
  auto newWindow = MakeHandler<ICoreWebView2NewWindowRequestedEventHandler>(
      IID_ICoreWebView2NewWindowRequestedEventHandler,
      [](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
        return args->put_Handled(TRUE);
      });
  result = view->add_NewWindowRequested(newWindow.get(), &token);
  if (FAILED(result)) return Fail(HresultError("cannot watch the page's new windows", result));
  return {};
}

Result<> ConnectPageBridge(ICoreWebView2* view, const PageBridge& bridge,
                           std::function<void(Result<>)> scriptAdded) {
  HWND answers = makeAnswerWindow();
  if (answers == nullptr) {
    return Fail(HresultError("cannot start the page bridge", HRESULT_FROM_WIN32(GetLastError())));
  }
  auto* host = new BridgeHost{&bridge, ComRef<ICoreWebView2>(view), answers};  // lives as the view
  auto handler = MakeHandler<ICoreWebView2WebMessageReceivedEventHandler>(
      IID_ICoreWebView2WebMessageReceivedEventHandler,
      [host](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
        return receiveCall(*host, args);
      });
  EventRegistrationToken token;
  HRESULT result = view->add_WebMessageReceived(handler.get(), &token);
  if (FAILED(result)) return Fail(HresultError("cannot register the page bridge", result));
  // The id of the added script is not needed: the script stays for the view's life.
  auto added = MakeHandler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
      IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
      [scriptAdded](HRESULT error, LPCWSTR) {
        if (FAILED(error)) {
          scriptAdded(Fail(HresultError("cannot add the page bridge's script", error)));
        } else {
          scriptAdded({});
        }
        return S_OK;
      });
  result =
      view->AddScriptToExecuteOnDocumentCreated(Widen(bridgeScript(bridge)).c_str(), added.get());
  if (FAILED(result)) return Fail(HresultError("cannot add the page bridge's script", result));
  return {};
}

}  // namespace dovetun

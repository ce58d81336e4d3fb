// AcceptEx and GetAcceptExSockaddrs, which the server's networking library calls, taken from
// Winsock itself at run time (the documented way for these extension functions) instead of
// being imported from mswsock.dll. So the program imports only DLLs that Windows always loads
// from the system directory, and a DLL of that name planted beside the program is never loaded.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
// winsock2.h first.
#include <mswsock.h>

#include <atomic>

namespace {

std::atomic<LPFN_ACCEPTEX> acceptEx{nullptr};
std::atomic<LPFN_GETACCEPTEXSOCKADDRS> getAcceptExSockaddrs{nullptr};

template <typename Function>
Function extensionFunction(SOCKET socket, GUID id) {
  Function function = nullptr;
  DWORD bytes = 0;
  if (::WSAIoctl(socket, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &function,
                 sizeof function, &bytes, nullptr, nullptr) != 0) {
    return nullptr;
  }
  return function;
}

}  // namespace

extern "C" WINBOOL WINAPI AcceptEx(SOCKET listenSocket, SOCKET acceptSocket, PVOID output,
                                   DWORD receiveLength, DWORD localLength, DWORD remoteLength,
                                   LPDWORD received, LPOVERLAPPED overlapped) {
  LPFN_ACCEPTEX accept = acceptEx.load();
  if (!accept) {
    // Both come from the listening socket; the second is needed only after an accept.
    getAcceptExSockaddrs.store(
        extensionFunction<LPFN_GETACCEPTEXSOCKADDRS>(listenSocket, WSAID_GETACCEPTEXSOCKADDRS));
    accept = extensionFunction<LPFN_ACCEPTEX>(listenSocket, WSAID_ACCEPTEX);
    acceptEx.store(accept);
  }
  if (!accept || !getAcceptExSockaddrs.load()) {
    ::WSASetLastError(WSAEOPNOTSUPP);
    return FALSE;
  }
  return accept(listenSocket, acceptSocket, output, receiveLength, localLength, remoteLength,
                received, overlapped);
}

extern "C" VOID WINAPI GetAcceptExSockaddrs(PVOID output, DWORD receiveLength, DWORD localLength,
                                            DWORD remoteLength, sockaddr** local, LPINT localSize,
                                            sockaddr** remote, LPINT remoteSize) {
  // Set before any accept can have completed (AcceptEx fails without it).
  getAcceptExSockaddrs.load()(output, receiveLength, localLength, remoteLength, local, localSize,
                              remote, remoteSize);
}

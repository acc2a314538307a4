// Kernel services: handles, events, mutexes, semaphores, waits, threads,
// critical sections, thread-local storage, interlocked operations, the clock.
#pragma once

#include "ce/types.h"

// ---- waits ---------------------------------------------------------------
#define WAIT_OBJECT_0 0x00000000u
#define WAIT_ABANDONED 0x00000080u
#define WAIT_ABANDONED_0 0x00000080u
#define WAIT_FAILED 0xFFFFFFFFu
// Keeps the result ranges of a multiple wait apart: indices 0 to 63 added to WAIT_OBJECT_0 give
// 0x00 to 0x3F, and added to WAIT_ABANDONED_0 give 0x80 to 0xBF.
#define MAXIMUM_WAIT_OBJECTS 64

// ---- thread creation and priorities -------------------------------------
#define CREATE_SUSPENDED 0x00000004u
#define STACK_SIZE_PARAM_IS_A_RESERVATION 0x00010000u
// Shares its value with an ordinary exit code: a thread that ends with 259 (0x103) looks as if it
// were still running to a caller that only polls GetExitCodeThread.
#define STILL_ACTIVE 0x00000103u
// Smaller numbers are more urgent, so comparisons run the other way from desktop Windows, where a
// higher priority value wins.
#define THREAD_PRIORITY_TIME_CRITICAL 0
#define THREAD_PRIORITY_HIGHEST 1
#define THREAD_PRIORITY_ABOVE_NORMAL 2
#define THREAD_PRIORITY_NORMAL 3
#define THREAD_PRIORITY_BELOW_NORMAL 4
#define THREAD_PRIORITY_LOWEST 5
#define THREAD_PRIORITY_ABOVE_IDLE 6
#define THREAD_PRIORITY_IDLE 7
// Lies far outside the levels 0 to 7, so an error can't be mistaken for a priority.
#define THREAD_PRIORITY_ERROR_RETURN 0x7fffffff
#define TLS_OUT_OF_INDEXES 0xFFFFFFFFu

typedef DWORD (*LPTHREAD_START_ROUTINE)(LPVOID lpThreadParameter);
typedef LPTHREAD_START_ROUTINE PTHREAD_START_ROUTINE;

typedef struct _SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *PSECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

// Critical section: the fields are private to the platform. `Magic` tells a
// live section from one that was deleted or never initialised.
typedef struct _CRITICAL_SECTION {
    DWORD Magic;
    DWORD LockCount;
    DWORD OwnerThread;
    void *Impl;
} CRITICAL_SECTION, *LPCRITICAL_SECTION, *PCRITICAL_SECTION;

typedef struct _SYSTEMTIME {
    WORD wYear;
    WORD wMonth;
    WORD wDayOfWeek;
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
} SYSTEMTIME, *PSYSTEMTIME, *LPSYSTEMTIME;

typedef struct _FILETIME {
    // The two halves form one 64-bit count of 100-nanosecond ticks. One second is 10,000,000
    // ticks, so the low half wraps about every 429 seconds; join both halves before comparing or
    // subtracting.
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
} FILETIME, *PFILETIME, *LPFILETIME;

extern "C" {

// Handles and errors
CE_API BOOL CloseHandle(HANDLE h);
// The error belongs to the calling thread, and a later call may replace it, so read it straight
// after the failure.
CE_API DWORD GetLastError(void);
CE_API void SetLastError(DWORD dwErrCode);
CE_API BOOL DuplicateHandle(HANDLE hSourceProcess, HANDLE hSource, HANDLE hTargetProcess, LPHANDLE lpTarget,
                            DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwOptions);
#define DUPLICATE_SAME_ACCESS 0x00000002u

// Events
CE_API HANDLE CreateEventW(LPSECURITY_ATTRIBUTES sa, BOOL bManualReset, BOOL bInitialState, LPCWSTR lpName);
CE_API HANDLE OpenEventW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName);
CE_API BOOL SetEvent(HANDLE h);
CE_API BOOL ResetEvent(HANDLE h);
// Releases only threads already waiting and leaves the event unsignalled; a thread that starts its
// wait a moment later misses the pulse.
CE_API BOOL PulseEvent(HANDLE h);
// A plain text macro: it renames every later use of the identifier, including a class member
// called CreateEvent.
#define CreateEvent CreateEventW
#define OpenEvent OpenEventW
#define EVENT_ALL_ACCESS 0x001F0003u
#define EVENT_MODIFY_STATE 0x00000002u
#define SYNCHRONIZE 0x00100000u

// Mutexes and semaphores
CE_API HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES sa, BOOL bInitialOwner, LPCWSTR lpName);
// Only the owning thread may release, once for each successful wait it made on the mutex.
CE_API BOOL ReleaseMutex(HANDLE h);
CE_API HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES sa, LONG lInitialCount, LONG lMaximumCount, LPCWSTR lpName);
// A release that would pass the maximum fails and adds nothing: with a count of 3 and a maximum of
// 4, releasing 2 leaves 3.
CE_API BOOL ReleaseSemaphore(HANDLE h, LONG lReleaseCount, LPLONG lpPreviousCount);
#define CreateMutex CreateMutexW
#define CreateSemaphore CreateSemaphoreW

// Waits
CE_API DWORD WaitForSingleObject(HANDLE h, DWORD dwMilliseconds);
// When any one handle is enough, the result carries its index: the third handle signalled gives
// WAIT_OBJECT_0 + 2.
CE_API DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE *lpHandles, BOOL bWaitAll, DWORD dwMilliseconds);

// Threads
CE_API HANDLE CreateThread(LPSECURITY_ATTRIBUTES sa, DWORD dwStackSize, LPTHREAD_START_ROUTINE lpStartAddress,
                           LPVOID lpParameter, DWORD dwCreationFlags, LPDWORD lpThreadId);
[[noreturn]] CE_API void ExitThread(DWORD dwExitCode);
CE_API BOOL TerminateThread(HANDLE hThread, DWORD dwExitCode);
CE_API BOOL GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode);
CE_API DWORD ResumeThread(HANDLE hThread);
CE_API DWORD SuspendThread(HANDLE hThread);
CE_API DWORD GetCurrentThreadId(void);
CE_API DWORD GetCurrentProcessId(void);
CE_API HANDLE GetCurrentThread(void);
CE_API HANDLE GetCurrentProcess(void);
// Uses Windows CE's full range of 0 to 255, whereas SetThreadPriority takes the eight levels
// above, which CE places at 248 to 255; THREAD_PRIORITY_NORMAL (3) corresponds to 251 here.
CE_API BOOL CeSetThreadPriority(HANDLE hThread, int nPriority);
CE_API int CeGetThreadPriority(HANDLE hThread);
CE_API BOOL SetThreadPriority(HANDLE hThread, int nPriority);
CE_API int GetThreadPriority(HANDLE hThread);
CE_API void Sleep(DWORD dwMilliseconds);
CE_API BOOL GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode);

// Critical sections
CE_API void InitializeCriticalSection(LPCRITICAL_SECTION cs);
CE_API void DeleteCriticalSection(LPCRITICAL_SECTION cs);
// The owner may enter again without blocking, but must leave as many times as it entered before
// another thread gets in.
CE_API void EnterCriticalSection(LPCRITICAL_SECTION cs);
CE_API void LeaveCriticalSection(LPCRITICAL_SECTION cs);
CE_API BOOL TryEnterCriticalSection(LPCRITICAL_SECTION cs);

// Thread-local storage
CE_API DWORD TlsAlloc(void);
CE_API BOOL TlsFree(DWORD dwTlsIndex);
// Null is ambiguous: it can be a stored null or a failure, which only the last error tells apart.
CE_API LPVOID TlsGetValue(DWORD dwTlsIndex);
CE_API BOOL TlsSetValue(DWORD dwTlsIndex, LPVOID lpTlsValue);

// Interlocked operations
CE_API LONG InterlockedIncrement(LONG volatile *p);
CE_API LONG InterlockedDecrement(LONG volatile *p);
CE_API LONG InterlockedExchange(LONG volatile *p, LONG v);
// Returns the value before the addition, unlike InterlockedIncrement: from 5, adding 1 returns 5
// here and 6 there.
CE_API LONG InterlockedExchangeAdd(LONG volatile *p, LONG v);
// The new value comes before the expected one, the reverse of std::atomic. The result is the old
// value, so the swap happened exactly when it equals `comparand`.
CE_API LONG InterlockedCompareExchange(LONG volatile *p, LONG exchange, LONG comparand);
CE_API PVOID InterlockedExchangePointer(PVOID volatile *p, PVOID v);
CE_API PVOID InterlockedCompareExchangePointer(PVOID volatile *p, PVOID exchange, PVOID comparand);

// Clock
CE_API DWORD GetTickCount(void);
CE_API BOOL QueryPerformanceCounter(LARGE_INTEGER *lpCount);
CE_API BOOL QueryPerformanceFrequency(LARGE_INTEGER *lpFrequency);
CE_API void GetLocalTime(LPSYSTEMTIME st);
CE_API void GetSystemTime(LPSYSTEMTIME st);
CE_API BOOL SetLocalTime(const SYSTEMTIME *st);
CE_API BOOL SetSystemTime(const SYSTEMTIME *st);
CE_API BOOL SystemTimeToFileTime(const SYSTEMTIME *st, LPFILETIME ft);
CE_API BOOL FileTimeToSystemTime(const FILETIME *ft, LPSYSTEMTIME st);
CE_API BOOL FileTimeToLocalFileTime(const FILETIME *ft, LPFILETIME local);
CE_API BOOL LocalFileTimeToFileTime(const FILETIME *local, LPFILETIME ft);
CE_API void GetSystemTimeAsFileTime(LPFILETIME ft);

// Date and time formats (the default locale is English, United States).
typedef DWORD LCID;
typedef DWORD LCTYPE;
#define LOCALE_SYSTEM_DEFAULT 0x0800u
#define LOCALE_USER_DEFAULT 0x0400u
#define DATE_SHORTDATE 0x00000001u
#define DATE_LONGDATE 0x00000002u
// Time flags reuse the bits of the date flags: 0x1 is DATE_SHORTDATE to GetDateFormatW but drops
// minutes and seconds in GetTimeFormatW.
#define TIME_NOMINUTESORSECONDS 0x00000001u
#define TIME_NOSECONDS 0x00000002u
#define TIME_NOTIMEMARKER 0x00000004u
#define TIME_FORCE24HOURFORMAT 0x00000008u
#define LOCALE_NOUSEROVERRIDE 0x80000000u
// The returned count includes the terminating null, and a `cchDate` of 0 asks for the size needed
// without writing.
CE_API int GetDateFormatW(LCID Locale, DWORD dwFlags, const SYSTEMTIME *lpDate, LPCWSTR lpFormat, LPWSTR lpDateStr,
                          int cchDate);
CE_API int GetTimeFormatW(LCID Locale, DWORD dwFlags, const SYSTEMTIME *lpTime, LPCWSTR lpFormat, LPWSTR lpTimeStr,
                          int cchTime);

}  // extern "C"

// Stand-in for the LabJack LJM library in the tests: the functions the
// program binds, with scripted results, plus StandIn_* controls that record
// every call. Built twice; LJM_STANDIN_WITHOUT_READNAME leaves one function out.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

std::mutex lock;
std::string calls;
std::deque<int> readCodes;
int openCode = 0;
int nextHandle = 7;
int openHandle = -1;  // the one open handle, -1 when none
int reads = 0;
int violations = 0;
std::atomic<int> readDelayUs{0};
std::vector<std::pair<int, int>> listed;  // serial number, address
int listCode = 0;

void Record(const std::string& line) { calls += line + "\n"; }

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void StandIn_Reset() {
  std::lock_guard<std::mutex> g(lock);
  calls.clear();
  readCodes.clear();
  openCode = 0;
  openHandle = -1;
  reads = 0;
  violations = 0;
  readDelayUs = 0;
  listed.clear();
  listCode = 0;
}
__attribute__((visibility("default"))) void StandIn_SetOpenResult(int code) {
  std::lock_guard<std::mutex> g(lock);
  openCode = code;
}
// Results of the next reads; once used up, reads succeed.
__attribute__((visibility("default"))) void StandIn_QueueReadCodes(const int* codes, int n) {
  std::lock_guard<std::mutex> g(lock);
  for (int i = 0; i < n; ++i) readCodes.push_back(codes[i]);
}
__attribute__((visibility("default"))) void StandIn_SetReadDelayUs(int us) { readDelayUs = us; }
// Reads of a handle that was not open, or while another call was inside.
__attribute__((visibility("default"))) int StandIn_Violations() {
  std::lock_guard<std::mutex> g(lock);
  return violations;
}
// The recorded calls, one a line; answers the length needed.
__attribute__((visibility("default"))) int StandIn_Calls(char* buffer, int size) {
  std::lock_guard<std::mutex> g(lock);
  if (buffer && size > 0) std::snprintf(buffer, static_cast<size_t>(size), "%s", calls.c_str());
  return static_cast<int>(calls.size()) + 1;
}

// Devices the next ListAll calls answer: serial numbers and IPv4 addresses
// (0: found over USB); a non-zero code makes ListAll fail.
__attribute__((visibility("default"))) void StandIn_SetListAll(const int* serials, const int* addresses, int n,
                                                               int code) {
  std::lock_guard<std::mutex> g(lock);
  listed.clear();
  for (int i = 0; i < n; ++i) listed.push_back({serials[i], addresses[i]});
  listCode = code;
}

__attribute__((visibility("default"))) int LJM_ListAll(int deviceType, int connectionType, int* numFound,
                                                       int* types, int* connections, int* serials,
                                                       int* addresses) {
  std::lock_guard<std::mutex> g(lock);
  Record("ListAll " + std::to_string(deviceType) + " " + std::to_string(connectionType));
  *numFound = 0;
  if (listCode != 0) return listCode;
  for (const auto& [serial, address] : listed) {
    types[*numFound] = 4;
    connections[*numFound] = address == 0 ? 1 : 3;
    serials[*numFound] = serial;
    addresses[*numFound] = address;
    ++*numFound;
  }
  return 0;
}

__attribute__((visibility("default"))) int LJM_Open(int deviceType, int connectionType, const char* identifier,
                                                    int* handle) {
  std::lock_guard<std::mutex> g(lock);
  Record("Open " + std::to_string(deviceType) + " " + std::to_string(connectionType) + " " + identifier);
  if (openCode != 0) {
    *handle = -1;
    return openCode;
  }
  openHandle = nextHandle++;
  *handle = openHandle;
  return 0;
}

__attribute__((visibility("default"))) int LJM_Close(int handle) {
  std::lock_guard<std::mutex> g(lock);
  Record("Close " + std::to_string(handle));
  if (handle != openHandle) return 1224;
  openHandle = -1;
  return 0;
}

__attribute__((visibility("default"))) int LJM_eReadAddress(int, int, int, double* value) {
  *value = 0;
  return 0;
}

__attribute__((visibility("default"))) int LJM_eReadAddresses(int handle, int numFrames, const int* addresses,
                                                              const int*, double* values, int* errorAddress) {
  int code = 0;
  int readNo = 0;
  {
    std::lock_guard<std::mutex> g(lock);
    Record("Read " + std::to_string(handle) + " " + std::to_string(numFrames));
    if (handle != openHandle || handle < 0) ++violations;
    readNo = ++reads;
    if (!readCodes.empty()) {
      code = readCodes.front();
      readCodes.pop_front();
    }
  }
  if (readDelayUs > 0) std::this_thread::sleep_for(std::chrono::microseconds(readDelayUs.load()));
  {
    std::lock_guard<std::mutex> g(lock);
    if (handle != openHandle) ++violations;  // closed while the read ran
  }
  if (code != 0) {
    *errorAddress = addresses[numFrames - 1];
    return code;
  }
  for (int k = 0; k < numFrames; ++k) values[k] = readNo * 10 + addresses[k] / 2 + 0.25;
  return 0;
}

__attribute__((visibility("default"))) int LJM_ErrorToString(int code, char* text) {
  std::snprintf(text, 256, "LJME_STANDIN_%d", code);
  return 0;
}

#ifndef LJM_STANDIN_WITHOUT_READNAME
__attribute__((visibility("default"))) int LJM_eReadName(int, const char*, double* value) {
  *value = 0;
  return 0;
}
#endif

}  // extern "C"

#pragma once
// The serial ports of the local machine: the counters' adapters found under
// <root>serial/by-path/ and the two on-board ports <root>ttyS0 and ttyS1.
// The root is "/dev/"; tests point it at a folder of their own.
#include <string>
#include <vector>

namespace qmx {

// Folder that holds the serial device files, ending in "/". Empty restores "/dev/".
void SetSerialPortRoot(std::string root);
std::string SerialPortRoot();

// The serial device paths: every by-path link resolved to its absolute
// target (in directory order), then ttyS0 and ttyS1 when they exist. A link
// that cannot be read sets errorText (the last failure is kept) and the scan
// goes on; a root with "serial/" but without "serial/by-path/" says so.
std::vector<std::string> GetSerialPortList(std::string& errorText);
inline std::vector<std::string> EnumerateSerialPorts(std::string& errorText) {
  return GetSerialPortList(errorText);
}

}  // namespace qmx

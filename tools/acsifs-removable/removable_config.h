// The settings of the removable drive A: (/etc/acs/acsifs.conf): which plugged-in sticks are
// guarded, and how the one that is becomes drive A:.
//
// One setting a line, "key value"; blank lines and lines starting with # are skipped:
//
//   guard all                       every removable USB stick (also when no guard line is given)
//   guard none                      no stick: the desktop mounts them as it always did
//   guard id 0781:5567              sticks named as USBGuard's rules name USB devices: id
//   guard id 0781:* serial "4C53"   (vendor:product in hex, * for any product), serial and name
//   guard name "Cruzer Blade"       (the product text), each in double quotes; all given must agree
//   filesystems vfat exfat ntfs     the file systems a guarded stick may carry
//   drive A                         the drive letter
//   mount /media/A                  where the drive appears
//   socket /run/acsifs/acsifs.sock  the guard driver's device socket
//   socket-group acsdesk            who besides root may use the socket
//   modules /usr/lib/acs            where the driver module is loaded from
//   host /usr/sbin/acsifs           the host program
//   options --allow-other           further options of the host, split on blanks
//   fusefat-write no                a FAT stick served through fusefat (no vfat in the kernel) is
//                                   read-only unless this says yes: fusefat writes wrong short names
//   stop-timeout 10                 seconds the host has to unmount before its connection is cut
#pragma once

#include <string>
#include <vector>

namespace acs::removable {

// One "guard id ... serial ... name ..." line. Empty fields match anything.
struct GuardRule {
  bool all = false;
  std::string vendor;   // four lower-case hex digits, or empty
  std::string product;  // four lower-case hex digits, or empty (also for "*")
  std::string serial;
  std::string name;
  bool has_serial = false;
  bool has_name = false;
};

// What a stick says of itself, as USBGuard reads it: the USB device's idVendor, idProduct, serial
// and product texts.
struct DeviceIds {
  std::string vendor;
  std::string product;
  std::string serial;
  std::string name;
};

struct Config {
  bool guard_none = false;
  std::vector<GuardRule> guard;  // empty: every stick
  std::vector<std::string> filesystems{"vfat", "exfat", "ntfs"};
  char drive = 'A';
  std::string mount = "/media/A";
  std::string socket = "/run/acsifs/acsifs.sock";
  std::string socket_group = "acsdesk";
  std::string modules;
  std::string host;
  std::vector<std::string> options{"--allow-other"};
  bool fusefat_write = false;
  int stop_timeout = 10;
};

// Parses the text of a settings file into `out` (which holds the defaults). False with the line's
// number and the reason in `error` at the first line that is not a valid setting.
bool parse_config(const std::string& text, Config& out, std::string& error);

// Reads and parses the file. The file must be a plain file owned by root and writable by nobody
// else, since it names the program run as root: false with the reason otherwise. A file that does
// not exist gives the defaults.
bool load_config(const std::string& path, Config& out, std::string& error);

// Is the stick one of those the settings guard?
bool guarded(const Config& c, const DeviceIds& ids);

// Does the settings' list of file systems hold `fs_type` (blkid's name: vfat, exfat, ntfs)?
bool filesystem_allowed(const Config& c, const std::string& fs_type);

// A kernel device name that is safe to use in a path and a unit name: letters, digits, '_', '-'
// and '.', not starting with '.', at most 64 characters.
bool valid_device_name(const std::string& name);

// Decodes udev's \xNN escapes (ID_MODEL_ENC) and drops the blanks SCSI pads its texts with.
std::string udev_decode(const std::string& enc);

}  // namespace acs::removable

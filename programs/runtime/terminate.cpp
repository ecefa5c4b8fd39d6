// The program's terminate handler, linked only where the C++ runtime is
// linked in statically. The runtime's default handler names the exception
// that ended the program, and for that it brings along a symbol demangler
// that nearly doubles the pages every run maps; the program never lets an
// exception escape (the driver turns the library's errors into messages),
// so a plain abort serves. Defining the runtime's handler variable keeps its
// default, and the demangler, out of the link.
#include <cstdlib>
#include <exception>

namespace __cxxabiv1 {
std::terminate_handler __terminate_handler = std::abort;
}

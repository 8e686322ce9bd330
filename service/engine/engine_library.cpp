// The engine client subsystem's library (its parts live in the other files of this folder).
namespace halvo::engine_library {
int linked = 0;
}

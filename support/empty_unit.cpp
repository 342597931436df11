// Keeps a folder's library linkable while the folder has no sources of its own.
namespace { [[maybe_unused]] int norvaneEmptyUnit = 0; }

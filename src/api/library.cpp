// The shared library itself: TQCardReader.dll / libtqcardreader.so wraps
// the exported functions and the subsystems behind them. Nothing runs on
// load or unload beyond static initialisation; a context still open at
// unload keeps its port.

// Where plugins publish their figures for the metrics page. The plugin that
// serves the page and the plugins that count are separate libraries of one
// host: neither may link the other, and both link the host runtime, so the
// board lives here. A plugin adds an IFigureSource; each read() asks every
// source for its figures at that moment, so nothing is copied between reads
// and a figure is as fresh as the counter behind it.
//
// Thread safe: any thread may add, remove and read. A source is called with the
// board's lock held, one read at a time, so once remove() has returned no call
// of it is under way or will start, and the source may be destroyed. A source's
// readFigures must therefore only read: never call the board, never take a lock
// that a thread may hold around add or remove. The board's lock is taken after
// any of the caller's locks and before none.
#pragma once

#include "HostExport.h"

#include <boost/thread/mutex.hpp>
#include <string>
#include <vector>

/// One sample of a published family, in the Prometheus text format's terms.
/// Samples of one family share name, kind and help; the page writes the
/// family's HELP and TYPE once, then its samples in the order given.
struct VELMORA_HOST_API Figure {
    enum Kind { Counter, Gauge };

    std::string name; ///< [a-zA-Z_:][a-zA-Z0-9_:]*; counters end in _total
    Kind kind = Counter;
    std::string help;       ///< one line
    std::string label;      ///< the sample's one label, or empty for none
    std::string labelValue; ///< any bytes; the page escapes them
    double value = 0;
};

class VELMORA_HOST_API IFigureSource {
public:
    virtual ~IFigureSource();
    /// Appends this source's figures, read now, to `out`. Bounded: it runs
    /// while the page is being served.
    virtual void readFigures(std::vector<Figure>& out) const = 0;
};

class VELMORA_HOST_API FigureBoard {
public:
    /// The process-wide board; never destroyed.
    static FigureBoard* getInstance();

    FigureBoard();
    virtual ~FigureBoard();
    /// Adding a source twice keeps one entry; a null source is ignored.
    virtual void add(IFigureSource* source);
    /// Waits for a read of the source under way; removing one never added does nothing.
    virtual void remove(IFigureSource* source);
    /// Every source's figures, sources in the order they were added; a source
    /// that throws contributes nothing.
    virtual std::vector<Figure> read();

private:
    FigureBoard(const FigureBoard&) = delete;
    FigureBoard& operator=(const FigureBoard&) = delete;

    boost::mutex lock;
    std::vector<IFigureSource*> sources BOOST_THREAD_GUARDED_BY(lock);
};

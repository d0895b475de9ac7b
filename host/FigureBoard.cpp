#include "FigureBoard.h"

#include <algorithm>
#include <boost/thread/lock_guard.hpp>

IFigureSource::~IFigureSource() {}

FigureBoard* FigureBoard::getInstance() {
    // Never destroyed: a plugin may still remove its source while the process exits.
    static FigureBoard* board = new FigureBoard;
    return board;
}

FigureBoard::FigureBoard() {}

FigureBoard::~FigureBoard() {}

void FigureBoard::add(IFigureSource* source) {
    if (source == nullptr) {
        return;
    }
    boost::lock_guard<boost::mutex> guard(lock);
    if (std::find(sources.begin(), sources.end(), source) == sources.end()) {
        sources.push_back(source);
    }
}

void FigureBoard::remove(IFigureSource* source) {
    boost::lock_guard<boost::mutex> guard(lock);
    sources.erase(std::remove(sources.begin(), sources.end(), source), sources.end());
}

std::vector<Figure> FigureBoard::read() {
    std::vector<Figure> figures;
    boost::lock_guard<boost::mutex> guard(lock);
    for (const IFigureSource* source : sources) {
        const size_t before = figures.size();
        try {
            source->readFigures(figures);
        } catch (...) {
            // One plugin's fault must not take the others' figures off the page.
            figures.resize(before);
        }
    }
    return figures;
}

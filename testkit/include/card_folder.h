// The card-alignment model folder: the face detector from the public cascade weights and two
// anchor-box card models with fixed boxes.
#pragma once

#include <string>

namespace cardfolder {

// Card-kind model for a 930 x 600 card: one box over the front's photo block whose class follows
// the darkness there (1 dark: front, 2 light: back).
bool WriteCardKindModel(const std::string& path, std::string& error);
// Card-number model for a 632 x 400 card: one class-0 box at the bank layout's number line.
bool WriteCardNumberModel(const std::string& path, std::string& error);

// Where the fixtures are: the given folder, else FIXTURES_DIR, else "../shared/fixtures".
std::string FixturesFolder(const std::string& given);

// Writes the three models into dir (made when needed), the whole folder or nothing of it; the
// face detector comes from the fixtures' "mnn/mtcnn". False with error set on failure.
bool WriteCardFolder(const std::string& dir, const std::string& fixtures, std::string& error);

} // namespace cardfolder

// Types of the "glyphscan" module: card front detection, bank-card and ID-card reading.
//
// Recognition codes (errorCode, qmGetLastErrorCode): 0 success; -1 no recognizer (no init or
// version call before); 26201 no pixel data; 26210 configuration or models failed to load; 26211
// unknown format, sizes that give no image, or a buffer shorter than the frame; 26212 pipeline error.
// Card-front codes of qmDetectCard: 0 card found; -1 no handle or no frame; -2 region of interest
// empty or outside the frame; -3 unknown format, no pixels or a buffer shorter than the frame; -4 not
// all four card edges found; -5 no card-number box; -6 no card of the expected side; -9 text not
// clear enough or no portrait.

/** Bytes as a script holds them: an ArrayBuffer, or a typed array, DataView or Buffer over one (its view only). */
export type Bytes = ArrayBuffer | ArrayBufferView;

/** A card-front handle: 0 for none. */
export type CardHandle = number;

/** Pixel layout of a frame: 0 gray, 1 BGR, 2 BGRA, 3 three-channel YUV, 4 NV21, 5 NV12. */
export type CardImageFormat = number;

/** Card kind of a handle: 0 ID card front, 1 ID card back, 2 bank card. */
export type CardType = number;

/** What qmDetectCard found; the image properties are present only when errorCode is 0. */
export interface CardDetection {
    /** Base64 of the card's raw BGR pixels (cardImageWidth x cardImageHeight x 3 bytes). */
    cardBgrData?: string;
    /** Base64 JPEG of the card at the capture quality. */
    cardImageData?: string;
    /** Base64 JPEG of the portrait (ID card front only). */
    faceImageData?: string;
    /** 0, -1, -2, -3, -4, -5, -6 or -9 (see above). */
    errorCode: number;
    cardImageWidth: number;
    cardImageHeight: number;
    /** Clarity score of the card, 0 when none. */
    qualityScore: number;
    faceImageWidth: number;
    faceImageHeight: number;
}

/** Fields read from a bank card; a field that was not read is absent. */
export interface BankCardResult {
    bankName?: string;
    cardName?: string;
    cardType?: string;
    expiryDate?: string;
    cardNumber?: string;
    /** 0, -1, 26201, 26210, 26211 or 26212 (see above). */
    errorCode: number;
}

/** Fields read from the front or back of a Chinese ID card; a field that was not read is absent. */
export interface IdCardResult {
    address?: string;
    authority?: string;
    birth?: string;
    city?: string;
    validDate?: string;
    gender?: string;
    idNumber?: string;
    name?: string;
    province?: string;
    race?: string;
    /** 0, -1, 26201, 26210, 26211 or 26212 (see above). */
    errorCode: number;
}

/** Loads the card-front models of a folder; the handle, or 0 (the code, -2 or -3, in qmGetLastErrorCode). */
export function qmCreateCardHandle(modelFolder: string, text?: string, unused2?: string, unused3?: string): CardHandle;

/** Sets the kind of card the handle looks for (1 and 2 as given, any other value 0); 0, or -1 for no handle. */
export function qmSetCardType(handle: CardHandle, type: CardType): number;

/** Finds, straightens and checks the card in one frame; the region of interest is in the turned frame, right and bottom inclusive. */
export function qmDetectCard(
    handle: CardHandle,
    frame: Bytes,
    width: number,
    height: number,
    format: CardImageFormat,
    left: number,
    top: number,
    right: number,
    bottom: number,
    rotation: number,
    savePath?: string,
): CardDetection;

/** The card-front version text. */
export function qmGetCardFrontVersion(): string;

/** Releases the handle; the code (0, -1 or -2) goes to qmGetLastErrorCode. */
export function qmDestroyCardHandle(handle: CardHandle): void;

/** Loads the bank recognizer from an OCR configuration file once per process; the load code the first time, 0 after. */
export function qmInitBankCardRecognizer(configPath: string, threads: number): number;

/** Reads a bank card from one frame. */
export function qmBankCardRecognize(frame: Bytes, width: number, height: number, format: CardImageFormat): BankCardResult;

/** Does nothing; the recognizer lives until the process ends. */
export function qmReleaseBankCardRecognizer(): void;

/** Loads the ID recognizer from an OCR configuration file once per process; the load code the first time, 0 after. */
export function qmInitIdCardRecognizer(configPath: string, threads: number): number;

/** Reads an ID card from one frame. */
export function qmIdCardRecognize(frame: Bytes, width: number, height: number, format: CardImageFormat): IdCardResult;

/** Does nothing; the recognizer lives until the process ends. */
export function qmReleaseIdCardRecognizer(): void;

/** The code of the last recognition, card-handle creation or destruction; 0 at load. */
export function qmGetLastErrorCode(): number;

/** Sets the last error code back to 0. */
export function qmClearLastErrorCode(): void;

/** The bank recognizer's version text. */
export function qmGetBankCardOcrVersion(): string;

/** The ID recognizer's version text. */
export function qmGetIdCardOcrVersion(): string;

/** JPEG quality of qmDetectCard's card image (100 at load). */
export function qmSetCaptureImgQuality(quality: number): void;

/** Base64 JPEG of an NV21 frame turned clockwise by 0, 90, 180 or 270 degrees, or "" when it cannot be converted. */
export function qmNV21ToJPG(frame: Bytes, width: number, height: number, quality: number, angle: number): string;

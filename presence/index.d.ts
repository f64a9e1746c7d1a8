// Types of the "presence" module: face detection and tracking, action, light and silent liveness,
// and the protected message for the verification server.
//
// Codes (getLastErrorCode, qmSetParam, qmReleaseDetector): 0 success; 20000 missing argument, bad
// sample index or no frame yet; 20001 frame the buffer cannot hold; 20002 no face; 20004 face-size
// limits inconsistent; 20005 unknown key or value out of range; 20006 option not loaded; 20007
// screen or frame check off; 20009 null handle or detector not ready; 20010 detector models, 20012
// quality model, 20013 liveness model failed to load; 20015 reset or release pending; 20016
// landmarks, 20017 alignment, 20018 quality step failed; 20021 message could not be built; 20022
// message kind outside 0 to 3.

/** Bytes as a script holds them: an ArrayBuffer, or a typed array, DataView or Buffer over one (its view only). */
export type Bytes = ArrayBuffer | ArrayBufferView;

/** A detector handle: 0 for none. */
export type DetectorHandle = number;

/** Frame turn applied after the mirror: 0 upright, 1 quarter counter-clockwise, 2 half, 3 quarter clockwise. */
export type ImageAngle = number;

/** Frame mirror: 0 none, 1 left and right exchanged, 2 top and bottom exchanged, 3 both. */
export type ImageMirror = number;

/** What qmFaceDetectTrack found in a frame; both 0 when the frame was refused. */
export interface FrameResult {
    /** Faces found and tracked in the frame. */
    faceCount: number;
    /** The liveness engine's stage result: 0 stays in the stage, another value moves on. */
    nextStage: number;
}

/** The protected message of qmInfoToTheBackend. */
export interface BackendMessage {
    /** The message text for the verification server, or "" when it could not be built. */
    hackParams: string;
}

/** Creates a detector from its model files; 0 when it could not be created (20010, 20012 or 20013 in getLastErrorCode). */
export function qmCreateDetector(
    option: number,
    text1: string,
    text2: string,
    text3: string,
    text4: string,
    text5: string,
    detectorFolder: string,
    versionPath1: string,
    versionPath2: string,
    qualityModelFile: string,
    livenessModelFile: string,
): DetectorHandle;

/** A named parameter's value, or undefined when the key is refused (20005 or 20009 in getLastErrorCode). */
export function qmGetParam(handle: DetectorHandle, key: string): number | undefined;

/** Sets a named parameter; 0, 20004, 20005, 20006, 20023 or 20009. */
export function qmSetParam(handle: DetectorHandle, key: string, value: number): number;

/** Turns the detector's log files and image saving on or off (folder of up to 127 bytes). */
export function setLogAndSaveImage(handle: DetectorHandle, log: boolean, folder: string, saveImage: boolean): void;

/**
 * Runs one NV21 frame through detection, tracking and liveness; the code goes to getLastErrorCode
 * (20001 for a frame the buffer cannot hold: odd or small sides, or fewer than width x height x 3 / 2 bytes).
 */
export function qmFaceDetectTrack(
    handle: DetectorHandle,
    frame: Bytes,
    width: number,
    height: number,
    unused4?: number,
    angle?: ImageAngle,
    mirror?: ImageMirror,
    unused7?: number,
    stageFlag?: number,
    timestampMs?: number,
    red?: number,
    green?: number,
    blue?: number,
    frameValue?: number,
    maxFaces?: number,
    op?: number,
): FrameResult;

/** Base64 JPEG of the best liveness sample, or "" (20000 before any frame). */
export function qmGetLivingImageSample(handle: DetectorHandle): string;

/** The detector's version text (several lines), or "" for a handle that is not live. */
export function qmGetVersionInfo(handle: DetectorHandle): string;

/** The code of the last create, parameter, frame, sample, release or message call; -1 at load. */
export function getLastErrorCode(): number;

/** Sets the last error code back to -1. */
export function clearLastErrorCode(): void;

/** Starts the liveness run again. */
export function qmResetLivenessTarget(handle: DetectorHandle): void;

/** Releases the detector; 0, 20009 for a handle that is not live, -1 for 0. */
export function qmReleaseDetector(handle: DetectorHandle): number;

/** Builds the protected message from the application's JSON text; the code goes to getLastErrorCode (20009, 20021, 20022). */
export function qmInfoToTheBackend(
    handle: DetectorHandle,
    unused1: number,
    unused2: number,
    unused3: number,
    flags: number,
    json: string,
): BackendMessage;

/** SM3 digest of the text (up to its first zero character) as 64 lower-case hex digits. */
export function qmSm3Enc(text: string): string;

/** Base64 JPEG of an NV21 frame turned a quarter counter-clockwise, or "" when the frame cannot be converted. */
export function qmNV21ToJPG(frame: Bytes, width: number, height: number, quality: number): string;

/** Hands one motion sample (x, y, z) with its time in milliseconds to the detector. */
export function qmPushIMUData(handle: DetectorHandle, x: number, y: number, z: number, timestampMs: number): void;

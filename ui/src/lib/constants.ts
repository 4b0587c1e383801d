// Values the whole front end shares. The placeholder contact values must equal the core's:
// a job discovered from a folder carries them until the customer's contact is entered.
export const PRODUCT_NAME = 'Vellano';
export const REPORTS_FOLDER_NAME = 'Vellano Raporlar';
export const PLACEHOLDER_EMAIL = 'musteri-bekleniyor@vellano.invalid';
export const PLACEHOLDER_EMAIL_DOMAIN = 'vellano.invalid';
export const PLACEHOLDER_PHONE = '+900000000000';
// A removal that can be undone reaches the core only after this delay.
export const UNDO_DELAY_MS = 6000;
export const DEFAULT_TIMEOUT_MS = 8000;
export const DEFAULT_TIMEOUT_TEXT = 'İşlem zaman aşımına uğradı';
export const VERSION_TEXT = 'v0.1.16 — Yerel depolama';
// The brand mark is the page icon the build ships unhashed beside the entry page.
export const BRAND_MARK_SRC = './vellano-logo.png';
// The vendor service's built-in address; it must equal the core's.
export const DEFAULT_SERVICE_URL = 'https://api.vellano.app';
// The profile box's address when the settings name none.
export const PROFILE_PLACEHOLDER_EMAIL = 'hesap@vellano.invalid';

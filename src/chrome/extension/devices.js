// The device views, the same nine as the application's browser pane; a test compares this
// table with the application's list. Between the brackets the text is plain JSON.
export const DEVICES = [
  {"id": "desktop", "label": "Desktop", "width": 0, "height": 0, "mobile": false, "platform": "desktop"},
  {"id": "iphone", "label": "iPhone 16", "width": 390, "height": 844, "mobile": true, "platform": "ios"},
  {"id": "iphone-pro-max", "label": "iPhone 16 Pro Max", "width": 440, "height": 956, "mobile": true, "platform": "ios"},
  {"id": "iphone-se", "label": "iPhone SE", "width": 375, "height": 667, "mobile": true, "platform": "ios"},
  {"id": "ipad", "label": "iPad mini", "width": 768, "height": 1024, "mobile": true, "platform": "ios"},
  {"id": "pixel", "label": "Pixel 8", "width": 412, "height": 915, "mobile": true, "platform": "android"},
  {"id": "galaxy-s24", "label": "Galaxy S24", "width": 360, "height": 780, "mobile": true, "platform": "android"},
  {"id": "galaxy-a", "label": "Galaxy A55", "width": 384, "height": 832, "mobile": true, "platform": "android"},
  {"id": "galaxy-tab", "label": "Galaxy Tab S9", "width": 800, "height": 1280, "mobile": true, "platform": "android"}
];

// Tablets among the views (they get tablet user agents).
export const TABLETS = new Set(["ipad", "galaxy-tab"]);

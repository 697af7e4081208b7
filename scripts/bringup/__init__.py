"""The bring-up of drive A: with acsdesk, and the supervision of the programs it starts."""
